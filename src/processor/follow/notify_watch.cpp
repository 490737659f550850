/*
 * Waits for changes to a followed file through one non-blocking inotify instance. WaitForFile
 * covers the time when the name is missing, Watch ties the object to the file just opened, and
 * Wait then reports what happens to it. Watch sets the identity and size that Wait compares
 * against, so it has to succeed before Wait is used. Both waits empty the event queue through
 * drain, which keeps only events of the current file watch.
 */
#include "processor/follow/notify_watch.h"

#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/sys_error.h"

namespace kiv::processor {

std::expected<std::unique_ptr<ChangeWatch>, base::Error> NotifyWatch::Make(std::string path,
                                                                           base::UniqueFd wake) {
  base::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return base::Fail(fmt::format("inotify_init1: {}", base::ErrnoText(errno)));
  return std::unique_ptr<ChangeWatch>(
      new NotifyWatch(std::move(path), std::move(wake), std::move(inotify)));
}

bool NotifyWatch::WaitForFile() {
  if (dirWatch_ < 0) {
    // Without a watch on the directory (it may not exist yet) the timed look still finds it.
    const std::size_t slash = path_.rfind('/');
    // "a.log" gives ".", "/a.log" gives "/", and "/logs/a.log" gives "/logs".
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : path_.substr(0, slash);
    // On failure dirWatch_ stays negative, so the next call tries again.
    dirWatch_ = ::inotify_add_watch(inotify_.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  if (!sleep(kPollPeriod, inotify_.get())) return false;
  drain();
  return true;
}

Change NotifyWatch::Watch(int fd) {
  const int wd = ::inotify_add_watch(inotify_.get(), path_.c_str(),
                                     IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
  if (wd < 0) return errno == ENOENT ? Change::kDeleted : Change::kFailed;
  // The same file keeps its watch; another one's is dropped.
  if (fileWatch_ >= 0 && fileWatch_ != wd) ::inotify_rm_watch(inotify_.get(), fileWatch_);
  fileWatch_ = wd;
  // The directory is of no interest while the file is there; its events would only wake Wait for
  // nothing.
  if (dirWatch_ >= 0) {
    ::inotify_rm_watch(inotify_.get(), dirWatch_);
    dirWatch_ = -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return Change::kFailed;
  id_ = {st.st_dev, st.st_ino};
  lastSize_ = st.st_size;
  // The name may have moved on between opening and watching.
  const auto now = statPath();
  return now && now->id == id_ ? Change::kGrown : Change::kDeleted;
}

Change NotifyWatch::Wait(off_t offset, std::chrono::milliseconds timeout) {
  // Set once for the whole call, so events that lead to no result do not prolong the wait.
  const Deadline deadline(timeout);
  for (;;) {
    if (deadline.Passed()) return Change::kIdle;
    if (!sleep(deadline.Left(std::chrono::milliseconds(-1)), inotify_.get())) {
      return Change::kStopped;
    }
    const Events e = drain();
    if (e.gone) return Change::kDeleted;
    if (!e.modified && !e.attributes) continue;
    // An unlinked file that is still open reports only a changed link count.
    const auto st = statPath();
    if (!st || st->id != id_) return Change::kDeleted;
    if (!e.modified) continue;
    // The offset catches a cut made before Watch took its size: with 900 bytes read, lastSize_ 200
    // and the file now at 500, it has grown since Watch but is still shorter than what was read.
    const bool truncated = st->size < lastSize_ || st->size < offset;
    lastSize_ = st->size;
    return truncated ? Change::kTruncated : Change::kGrown;
  }
}

// Reads until the non-blocking descriptor has nothing left, merging the events into flags, so many
// writes in a row count as one change.
NotifyWatch::Events NotifyWatch::drain() {
  Events e;
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return e;
    }
    for (ssize_t i = 0; i < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + i);
      // Records vary in length: a fixed header, then len bytes of name.
      i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // Skips directory events, and the IN_IGNORED that removing a replaced file's watch queues.
      if (ev->wd != fileWatch_) continue;
      if (ev->mask & IN_MODIFY) e.modified = true;
      if (ev->mask & IN_ATTRIB) e.attributes = true;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) e.gone = true;
    }
  }
}

}  // namespace kiv::processor
