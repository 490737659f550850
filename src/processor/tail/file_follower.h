#pragma once
// FileFollower: follows one file by name as a web server appends to it, and hands over every
// complete line (the bytes before a line feed, a carriage return included) in file order.
//   - Starts at the end of the file, positioned before Start returns; a missing file is
//     waited for (and then also read from its end).
//   - A last line without its line feed is held back until the line feed arrives.
//   - Removed or moved away: what is still in the old file is read to its end, then the file
//     that gets the name (waited for) is read from its beginning. Cut short: the file is
//     opened again and read from its beginning.
//   - Change detection by inotify, or by looking at the file's status every 250 ms.
//   - Ends when stopped (checked before each line and while waiting) or when reading fails or
//     the file cannot be opened again for another reason than its absence; its own
//     diagnostics are not reported to anyone.
//
// Lines are handed over one at a time, without any queue: Next reads (or waits for) the next
// line only when its taker asks for it, on the taker's thread, so a taker that cannot pass a
// line on stops the reading and the file itself buffers the backlog. Next is called by one
// task at a time; Stop may be called from any thread and ends a Next that waits. The follower
// owns its change watch and the open file.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/line_reader.h"
#include "processor/tail/change_watch.h"

namespace kiv::processor {

class FileFollower {
 public:
  enum class Detection { kNotify, kPoll };

  // Starts following path; the error when the change watch cannot be set up.
  static std::expected<std::unique_ptr<FileFollower>, base::Error> Start(std::string path,
                                                                         Detection detection);
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // The next line, waiting at the end of the file until there is one; nullopt once the
  // follower has ended, and from then on.
  std::optional<std::string> Next();

  // Tells the follower to end, for the given reason; returns at once.
  void Stop(std::string_view reason);
  std::string StopReason() const;

  const std::string& Path() const { return path_; }

 private:
  FileFollower(std::string path, std::unique_ptr<ChangeWatch> watch, UniqueFd fd, bool missing);

  // Opens the file, waiting while it does not exist, and starts watching it. False when
  // stopped or when opening fails for another reason.
  bool open(bool atEnd);
  std::optional<std::string> end();

  const std::string path_;
  std::unique_ptr<ChangeWatch> watch_;
  std::stop_source stop_;
  mutable std::mutex mu_;  // guards stopReason_
  std::string stopReason_;

  // Reading state, used by the task calling Next alone.
  UniqueFd fd_;
  std::optional<base::LineReader> reader_;
  Change change_ = Change::kGrown;  // what the watch reported last
  bool missing_;                    // the file did not exist at the start
  bool ended_ = false;
};

}  // namespace kiv::processor
