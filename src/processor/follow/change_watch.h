#pragma once
// ChangeWatch: how a file follower learns what happened to the file it reads once it has read
// everything: more was written, the file was cut short, or it was removed or moved away (the
// name now leads to another file or to none). Two kinds: file-system change notifications
// (NotifyWatch) and polling of the file's status every 250 ms (PollWatch).
//
// One watch serves one follower and is used by the follower's task alone, except Wake, which
// any thread may call to end the current and every later wait (the follower is stopping).
// The watch owns its descriptors; the followed file's descriptor stays the follower's.
//
// Reading a followed file's status can fail for a reason other than the file's absence; that
// ends the whole process (FailedToStat), since the follower cannot tell what to read.

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace kiv::processor {

enum class Change {
  kGrown,      // read on
  kTruncated,  // open the file again and read it from its beginning
  kDeleted,    // removed or moved away: open whatever file gets the name, from its beginning
  kStopped,    // woken by Wake
  kFailed,     // the watch cannot go on; the follower ends
  kIdle,       // nothing happened to the file before the wait's time ran out
};

class ChangeWatch {
 public:
  // The polling period, and the longest a notification watch waits for a file to appear
  // before looking again.
  static constexpr std::chrono::milliseconds kPollPeriod{250};

  // A watch for path of the given kind; the error when the kernel refuses the resources
  // (notification instance, wake-up descriptor).
  static std::expected<std::unique_ptr<ChangeWatch>, base::Error> Make(std::string path, bool poll);
  virtual ~ChangeWatch() = default;
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Ends the current and every later wait with kStopped / false.
  void Wake();

  // Waits a little for the path to come into existence: false once woken.
  virtual bool WaitForFile() = 0;
  // The file open as fd has just been opened under the path; watch it from here on. kGrown
  // when watching, kDeleted when the name already leads elsewhere, kFailed.
  virtual Change Watch(int fd) = 0;
  // Everything up to offset of the watched file has been read; waits for what comes next, at
  // most timeout (negative: no limit; kIdle when it ran out).
  virtual Change Wait(off_t offset, std::chrono::milliseconds timeout) = 0;

 protected:
  ChangeWatch(std::string path, base::UniqueFd wake)
      : path_(std::move(path)), wake_(std::move(wake)) {}

  // Sleeps up to timeout (negative: no limit) or until fd (if >= 0) is readable. Returns false
  // when woken.
  bool sleep(std::chrono::milliseconds timeout, int fd = -1);

  // The end of a wait of timeout (negative: none): what is left of it, never more than cap
  // (negative: no cap); zero once it has passed, negative for a wait without end.
  class Deadline {
   public:
    explicit Deadline(std::chrono::milliseconds timeout);
    std::chrono::milliseconds Left(std::chrono::milliseconds cap) const;
    bool Passed() const;

   private:
    std::optional<std::chrono::steady_clock::time_point> at_;
  };

  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
  };
  // Status of the path, following symbolic links; nullopt when nothing has the name. Any
  // other failure ends the process.
  struct Status {
    Identity id;
    off_t size = 0;
    struct timespec mtime {};
  };
  std::optional<Status> statPath() const;

  const std::string path_;

 private:
  base::UniqueFd wake_;
};

// Writes "FATAL -- Failed to stat file <path>: stat <path>: <reason>" to standard error and
// ends the process with status 1.
[[noreturn]] void FailedToStat(std::string_view path, int err);

}  // namespace kiv::processor
