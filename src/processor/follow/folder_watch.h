#pragma once
// FolderWatch: one inotify instance that watches folders, not files: a folder's watch reports
// writes to every file in it, and names that come and go, so ten thousand followed files in a
// few folders cost a few watches and no per-file looking. Used by the watching task of
// TailFiles with tail-every-match alone; owns its inotify descriptor.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace kiv::processor {

class FolderWatch {
 public:
  enum class Event {
    kWritten,      // the file of name was written to (or cut short)
    kNameChanged,  // name was created, removed, or moved away or onto
    kOverflow,     // events were lost: anything may have happened
    kFolderGone,   // a watched folder was removed or moved: its names are not watched any more
  };
  // name: the folder's prefix as watched and the entry's name ("logs/" + "a.log"); empty for
  // kOverflow and kFolderGone.
  using Handler = std::function<void(Event, const std::string& name)>;

  // The error when the kernel refuses an inotify instance.
  static std::expected<FolderWatch, base::Error> Make();

  // The descriptor that becomes readable when events wait (for poll).
  int Fd() const { return inotify_.get(); }

  // Watches the folder that names beginning with prefix are in ("" for the working folder, else
  // ending in "/"); true when it is watched (also when it was already).
  bool Add(const std::string& prefix);
  // Whether the folder of prefix is watched.
  bool Watched(const std::string& prefix) const { return watched_.contains(prefix); }

  // Takes every waiting event and hands it to handle.
  void Drain(const Handler& handle);

 private:
  explicit FolderWatch(base::UniqueFd inotify) : inotify_(std::move(inotify)) {}

  base::UniqueFd inotify_;
  // The prefixes by watch; one folder may be known under several prefixes.
  std::unordered_map<int, std::vector<std::string>> prefixes_;
  std::unordered_map<std::string, int> watched_;  // watch by prefix
};

}  // namespace kiv::processor
