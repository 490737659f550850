#pragma once
// NotifyWatch: the ChangeWatch on inotify. It watches the followed file itself (writes,
// attribute and link-count changes, removal, moves) and, while the file is missing, the
// directory that should hold it. A remove or move of the file means deleted; so does a name
// that no longer leads to the file read. A write means grown, unless the file is now smaller
// than at the last write or than what has been read, which means truncated.
// Owns its inotify instance; all waits also end on Wake.

#include "processor/follow/change_watch.h"

namespace kiv::processor {

class NotifyWatch : public ChangeWatch {
 public:
  static std::expected<std::unique_ptr<ChangeWatch>, base::Error> Make(std::string path,
                                                                       base::UniqueFd wake);

  bool WaitForFile() override;
  Change Watch(int fd) override;
  Change Wait(off_t offset, std::chrono::milliseconds timeout) override;

 private:
  NotifyWatch(std::string path, base::UniqueFd wake, base::UniqueFd inotify)
      : ChangeWatch(std::move(path), std::move(wake)), inotify_(std::move(inotify)) {}

  struct Events {
    bool modified = false;
    bool attributes = false;
    bool gone = false;
  };
  // Takes every queued event; what happened to the watched file.
  Events drain();

  base::UniqueFd inotify_;
  int fileWatch_ = -1;
  int dirWatch_ = -1;
  Identity id_;
  off_t lastSize_ = 0;
};

}  // namespace kiv::processor
