#include "processor/follow/file_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/sleep.h"

namespace kiv::processor {
namespace {

// Opens path for reading without ever blocking: a named pipe would wait for a writer, so
// anything but a regular file is closed again (err EINVAL). err tells why nothing was opened.
base::UniqueFd openRegular(const std::string& path, int& err) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    err = errno;
    return fd;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    return {};
  }
  return fd;
}

off_t readOffset(const base::UniqueFd& fd) { return ::lseek(fd.get(), 0, SEEK_CUR); }

}  // namespace

std::expected<std::unique_ptr<FileFollower>, base::Error> FileFollower::Start(std::string path,
                                                                              Detection detection,
                                                                              From from) {
  auto watch = ChangeWatch::Make(path, detection == Detection::kPoll);
  if (!watch) return std::unexpected(watch.error());
  // Positioned before Start returns, so that everything written afterwards is delivered.
  int err = 0;
  base::UniqueFd fd = openRegular(path, err);
  const bool missing = !fd && err == ENOENT;
  if (fd && from == From::kEnd && ::lseek(fd.get(), 0, SEEK_END) < 0) fd.reset();
  const State state = fd ? State::kReading : missing ? State::kAwaitingName : State::kEnded;
  return std::unique_ptr<FileFollower>(
      new FileFollower(std::move(path), std::move(*watch), std::move(fd), state));
}

FileFollower::FileFollower(std::string path, std::unique_ptr<ChangeWatch> watch, base::UniqueFd fd,
                           State state)
    : path_(std::move(path)),
      linesRead_(base::Metrics::Get().LinesRead(path_)),
      watch_(std::move(watch)),
      state_(state) {
  if (fd) {
    const off_t at = readOffset(fd);
    current_ = reading(std::move(fd), at);
    changed(watch_->Watch(current_.fd.get()));
  }
}

void FileFollower::Stop(std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (stopReason_.empty()) stopReason_ = reason;
  }
  stop_.request_stop();
  watch_->Wake();
}

void FileFollower::Release(std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (stopReason_.empty()) stopReason_ = reason;
  }
  release_.request_stop();
  // Ends the wait on the name; a released follower no longer waits on the watch.
  watch_->Wake();
}

std::string FileFollower::StopReason() const {
  std::lock_guard lock(mu_);
  return stopReason_;
}

FileFollower::Reading FileFollower::reading(base::UniqueFd fd, off_t from) {
  Reading r;
  r.fd = std::move(fd);
  r.reader = std::make_unique<base::LineReader>(
      r.fd.get(), base::LineReader::Options{.maxLine = kMaxLine, .skipTooLong = true});
  r.from = from;
  return r;
}

std::optional<std::string_view> FileFollower::readLine(Reading& file,
                                                       base::LineReader::Result& result) {
  std::string_view line;
  while ((result = file.reader->Next(line)) == base::LineReader::Result::kTooLong) ++skipped_;
  if (result == base::LineReader::Result::kLine) return line;
  return std::nullopt;
}

bool FileFollower::skipToTell() {
  if (told_ == skipped_) return false;
  told_ = skipped_;
  return true;
}

std::size_t FileFollower::BufferSize() const {
  std::size_t size = current_.reader ? current_.reader->Capacity() : 0;
  for (const auto& m : moved_) size = std::max(size, m.file.reader->Capacity());
  return size;
}

std::optional<std::string> FileFollower::Next() {
  std::string out;
  while (NextBlock(out, 1)) {
    if (out.empty()) continue;  // a skipped line
    out.pop_back();
    return out;
  }
  return std::nullopt;
}

bool FileFollower::NextBlock(std::string& out, std::size_t max) {
  auto line = nextLine(/*mayWait=*/true);
  if (!line) return state_ != State::kEnded;
  std::size_t n = 0;
  do {
    out.append(*line);
    out.push_back('\n');
    ++n;
  } while (n < max && (line = nextLine(/*mayWait=*/false)));
  linesRead_.Add(n);
  return true;
}

std::optional<std::string_view> FileFollower::nextLine(bool mayWait) {
  for (;;) {
    if (stop_.stop_requested() && state_ != State::kFinishing && state_ != State::kEnded) {
      beginFinishing();
    }
    if (release_.stop_requested() &&
        (state_ == State::kAwaitingName || state_ == State::kReading || state_ == State::kAtEnd)) {
      letGo();
    }
    if (state_ == State::kEnded) return std::nullopt;
    if (state_ == State::kFinishing) return finish();
    if (state_ == State::kReleased) return nextReleased(mayWait);
    if (!moved_.empty()) {
      if (auto line = nextMoved(/*toTheEnd=*/false)) return line;
    }
    switch (state_) {
      case State::kAwaitingName:
        switch (open()) {
          case Opened::kOpened:
            break;
          case Opened::kAbsent:
            if (!mayWait || skipToTell()) return std::nullopt;
            if (watch_->WaitForFile()) wakeMoved();
            break;
          case Opened::kFailed:
            beginFinishing();
            break;
        }
        break;
      case State::kReading:
        if (auto line = readCurrent()) return line;
        break;
      case State::kAtEnd:
        if (!mayWait || skipToTell()) return std::nullopt;
        wait();
        break;
      case State::kReleased:
      case State::kFinishing:
      case State::kEnded:
        break;  // taken at the top
    }
  }
}

FileFollower::Opened FileFollower::open() {
  int err = 0;
  base::UniqueFd fd = openRegular(path_, err);
  if (!fd) return err == ENOENT ? Opened::kAbsent : Opened::kFailed;
  current_ = reading(std::move(fd), 0);
  changed(watch_->Watch(current_.fd.get()));
  return Opened::kOpened;
}

std::optional<std::string_view> FileFollower::readCurrent() {
  base::LineReader::Result result;
  if (auto line = readLine(current_, result)) return line;
  if (result == base::LineReader::Result::kEnd) {
    state_ = State::kAtEnd;
  } else {
    beginFinishing();
  }
  return std::nullopt;
}

std::optional<std::string_view> FileFollower::nextMoved(bool toTheEnd) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = moved_.begin(); it != moved_.end();) {
    if (!toTheEnd && now < it->restUntil) {
      ++it;
      continue;
    }
    base::LineReader::Result result;
    if (auto line = readLine(it->file, result)) return line;
    if (result != base::LineReader::Result::kEnd) {
      it = moved_.erase(it);
      continue;
    }
    if (const off_t size = readOffset(it->file.fd); size != it->size) {
      it->size = size;
      it->grewAt = now;
    }
    // Quiet: at its end now, and nothing added since a look kMovedQuiet ago or longer.
    if (toTheEnd || now - it->grewAt >= kMovedQuiet) {
      it = moved_.erase(it);
    } else {
      // A followed file that keeps growing never lets the follower wait: look again anyway.
      it->restUntil = now + ChangeWatch::kPollPeriod;
      ++it;
    }
  }
  return std::nullopt;
}

void FileFollower::wakeMoved() {
  for (auto& m : moved_) m.restUntil = {};
}

void FileFollower::wait() {
  // A stop ends the pause early, and the wait after it at once.
  base::SleepFor(wokeAt_ + kReadPause - std::chrono::steady_clock::now(), stop_.get_token());
  const auto timeout = moved_.empty() ? std::chrono::milliseconds(-1) : ChangeWatch::kPollPeriod;
  const Change change = watch_->Wait(readOffset(current_.fd), timeout);
  wokeAt_ = std::chrono::steady_clock::now();
  wakeMoved();
  changed(change);
}

void FileFollower::changed(Change change) {
  switch (change) {
    case Change::kGrown:
    case Change::kIdle:
      state_ = State::kReading;
      break;
    case Change::kDeleted:
      retire();
      break;
    case Change::kTruncated:
      reopen();
      break;
    case Change::kStopped:
      break;  // the stop is taken before the next step
    case Change::kFailed:
      beginFinishing();
      break;
  }
}

void FileFollower::retire() {
  // Whatever is still written to the old file is read from the descriptor held on it.
  Moved moved;
  moved.size = readOffset(current_.fd);
  moved.grewAt = std::chrono::steady_clock::now();
  moved.file = std::move(current_);
  moved_.push_back(std::move(moved));
  current_ = Reading{};
  state_ = State::kAwaitingName;
}

void FileFollower::reopen() {
  current_ = Reading{};
  state_ = State::kAwaitingName;
}

void FileFollower::letGo() {
  if (current_.reader) retire();
  state_ = State::kReleased;
}

std::optional<std::string_view> FileFollower::nextReleased(bool mayWait) {
  while (!moved_.empty()) {
    if (auto line = nextMoved(/*toTheEnd=*/false)) return line;
    if (!mayWait || skipToTell() || stop_.stop_requested()) return std::nullopt;
    // The files rest for a polling period once found at their end; a stop ends the pause.
    base::SleepFor(ChangeWatch::kPollPeriod, stop_.get_token());
  }
  state_ = State::kEnded;
  return std::nullopt;
}

void FileFollower::beginFinishing() {
  readUpTo_ = current_.reader ? readOffset(current_.fd) : 0;
  state_ = State::kFinishing;
}

std::optional<std::string_view> FileFollower::finish() {
  if (auto line = nextMoved(/*toTheEnd=*/true)) return line;
  // Of the followed file, only the lines of what had been read when stopping; reading further
  // could go on as long as the file grows.
  if (current_.reader && current_.delivered() < readUpTo_) {
    base::LineReader::Result result;
    if (auto line = readLine(current_, result); line && current_.delivered() <= readUpTo_) {
      return line;
    }
  }
  state_ = State::kEnded;
  moved_.clear();
  current_ = Reading{};
  return std::nullopt;
}

}  // namespace kiv::processor
