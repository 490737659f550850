/*
 * Detects changes by comparing stat results. Watch stores the identity, size and modification time
 * of the open file; Wait sleeps, looks at the name again and compares, moving the stored size and
 * time forward at each look.
 */
#include "processor/follow/poll_watch.h"

#include <sys/stat.h>

namespace kiv::processor {

bool PollWatch::WaitForFile() { return sleep(kPollPeriod); }

Change PollWatch::Watch(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Change::kFailed;
  id_ = {st.st_dev, st.st_ino};
  lastSize_ = st.st_size;
  lastMtime_ = st.st_mtim;
  return Change::kGrown;
}

Change PollWatch::Wait(off_t offset, std::chrono::milliseconds timeout) {
  const Deadline deadline(timeout);
  for (;;) {
    if (deadline.Passed()) return Change::kIdle;
    if (!sleep(deadline.Left(kPollPeriod))) return Change::kStopped;
    const auto st = statPath();
    if (!st || st->id != id_) return Change::kDeleted;
    const bool truncated = st->size < lastSize_ || st->size < offset;
    // Comparing with offset finds data written before Watch: at size 700 with 500 read, it reports
    // growth though lastSize_ is already 700.
    const bool grown = st->size > lastSize_ || st->size > offset ||
                       st->mtime.tv_sec != lastMtime_.tv_sec ||
                       st->mtime.tv_nsec != lastMtime_.tv_nsec;
    lastSize_ = st->size;
    lastMtime_ = st->mtime;
    if (truncated) return Change::kTruncated;
    if (grown) return Change::kGrown;
  }
}

}  // namespace kiv::processor
