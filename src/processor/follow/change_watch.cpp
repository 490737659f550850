/*
 * Holds what both kinds of watch share: creating them, an interruptible sleep, deadline arithmetic
 * and reading the path's status. A wake-up descriptor made in Make takes part in each sleep, which
 * is how Wake reaches a task blocked in poll.
 */
#include "processor/follow/change_watch.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/sys_error.h"
#include "processor/follow/notify_watch.h"
#include "processor/follow/poll_watch.h"

namespace kiv::processor {

std::expected<std::unique_ptr<ChangeWatch>, base::Error> ChangeWatch::Make(std::string path,
                                                                           bool poll) {
  // Non-blocking, so that Wake cannot hang in its write even if the counter is full.
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Fail(fmt::format("eventfd: {}", base::ErrnoText(errno)));
  if (poll) return std::make_unique<PollWatch>(std::move(path), std::move(wake));
  return NotifyWatch::Make(std::move(path), std::move(wake));
}

void ChangeWatch::Wake() {
  // The counter stays non-zero, so every later wait ends at once as well.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

bool ChangeWatch::sleep(std::chrono::milliseconds timeout, int fd) {
  pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    // Being woken wins over a readable fd. True means either a timeout or a readable fd, so the
    // caller has to find out which.
    return (fds[0].revents & POLLIN) == 0;
  }
}

ChangeWatch::Deadline::Deadline(std::chrono::milliseconds timeout) {
  if (timeout.count() >= 0) at_ = std::chrono::steady_clock::now() + timeout;
}

std::chrono::milliseconds ChangeWatch::Deadline::Left(std::chrono::milliseconds cap) const {
  if (!at_) return cap;
  // Rounds up: with 0.4 ms left, rounding down would give 0 and make a waiting loop spin until the
  // deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - std::chrono::steady_clock::now());
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  // With 1000 ms left, a cap of 250 gives 250 and a cap of -1 gives 1000.
  return cap.count() >= 0 ? std::min(left, cap) : left;
}

bool ChangeWatch::Deadline::Passed() const {
  return at_ && std::chrono::steady_clock::now() >= *at_;
}

std::optional<ChangeWatch::Status> ChangeWatch::statPath() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    FailedToStat(path_, errno);
  }
  // Device and inode together identify the file, so a replacement under the same name can be told
  // apart.
  return Status{{st.st_dev, st.st_ino}, st.st_size, st.st_mtim};
}

void FailedToStat(std::string_view path, int err) {
  const std::string line = fmt::format("FATAL -- Failed to stat file {}: {}\n", path,
                                       base::PathError("stat", path, err));
  // Written straight to the descriptor, because _Exit need not flush stdio buffers.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  // Other tasks are still running: end at once, without running destructors under them.
  std::_Exit(1);
}

}  // namespace kiv::processor
