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

// Moves fd to where reading starts; false when that fails.
bool seekStart(const base::UniqueFd& fd, FileFollower::From from, std::uint64_t at) {
  switch (from) {
    case FileFollower::From::kEnd:
      return ::lseek(fd.get(), 0, SEEK_END) >= 0;
    case FileFollower::From::kBeginning:
      return true;
    case FileFollower::From::kOffset: {
      // Shorter than where the last run left off: cut short meanwhile, and written anew.
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) return false;
      const off_t offset = static_cast<std::uint64_t>(st.st_size) < at ? 0 : static_cast<off_t>(at);
      return ::lseek(fd.get(), offset, SEEK_SET) >= 0;
    }
  }
  return false;
}

}  // namespace

std::expected<std::unique_ptr<FileFollower>, base::Error> FileFollower::Start(std::string path,
                                                                              Detection detection,
                                                                              From from,
                                                                              std::uint64_t at) {
  auto watch = ChangeWatch::Make(path, detection == Detection::kPoll);
  if (!watch) return std::unexpected(watch.error());
  // Positioned before Start returns, so that everything written afterwards is delivered.
  int err = 0;
  base::UniqueFd fd = openRegular(path, err);
  const bool missing = !fd && err == ENOENT;
  if (fd && !seekStart(fd, from, at)) fd.reset();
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
  if (result != base::LineReader::Result::kLine) return std::nullopt;
  lineFrom_ = &file;
  return line;
}

const std::optional<FileIdentity>& FileFollower::identify(Reading& file) {
  if (!file.id) file.id = FileIdentity::Of(file.fd.get());
  return file.id;
}

void FileFollower::doneWith(Reading& file) {
  if (file.id) done_.push_back({file.id, static_cast<std::uint64_t>(file.delivered())});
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

bool FileFollower::NextBlock(std::string& out, std::size_t max, Origin& origin) {
  auto line = nextLine();
  if (!line) return state_ != State::kEnded;
  Reading& file = *lineFrom_;
  origin.file = identify(file);
  origin.offset = static_cast<std::uint64_t>(file.delivered()) - line->size() - 1;
  std::size_t n = 0;
  do {
    out.append(*line);
    out.push_back('\n');
    ++n;
  } while (n < max && (line = nextOfSame(file)));
  // The taker reports every skip as it takes the block.
  told_ = skipped_;
  linesRead_.Add(n);
  return true;
}

std::optional<FileFollower::Origin> FileFollower::Followed() {
  if (!current_.reader || !identify(current_)) return std::nullopt;
  return Origin{current_.id, static_cast<std::uint64_t>(current_.delivered())};
}

std::optional<std::string_view> FileFollower::nextLine() {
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
    if (state_ == State::kReleased) return nextReleased();
    if (!moved_.empty()) {
      if (auto line = nextMoved(/*toTheEnd=*/false)) return line;
    }
    switch (state_) {
      case State::kAwaitingName:
        switch (open()) {
          case Opened::kOpened:
            break;
          case Opened::kAbsent:
            if (skipToTell()) return std::nullopt;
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
        if (skipToTell()) return std::nullopt;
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

std::optional<std::string_view> FileFollower::nextOfSame(Reading& file) {
  const bool finishing = state_ == State::kFinishing;
  if (!finishing && (stop_.stop_requested() || release_.stop_requested())) return std::nullopt;
  const bool current = &file == &current_;
  std::string_view line;
  switch (file.reader->Next(line)) {
    case base::LineReader::Result::kLine:
      // Stopping hands over only what had been read of the followed file (finish).
      if (finishing && current && file.delivered() > readUpTo_) return std::nullopt;
      return line;
    case base::LineReader::Result::kTooLong:
      ++skipped_;
      return std::nullopt;
    case base::LineReader::Result::kEnd:
      if (current && state_ == State::kReading) state_ = State::kAtEnd;
      return std::nullopt;
    case base::LineReader::Result::kError:
      if (current && state_ == State::kReading) beginFinishing();
      return std::nullopt;
  }
  return std::nullopt;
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
      if (!toTheEnd) doneWith(it->file);
      it = moved_.erase(it);
      continue;
    }
    if (const off_t size = readOffset(it->file.fd); size != it->size) {
      it->size = size;
      it->grewAt = now;
    }
    // Quiet: at its end now, and nothing added since a look kMovedQuiet ago or longer.
    if (toTheEnd) {
      it = moved_.erase(it);
    } else if (now - it->grewAt >= kMovedQuiet) {
      doneWith(it->file);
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
  doneWith(current_);
  current_ = Reading{};
  state_ = State::kAwaitingName;
}

void FileFollower::letGo() {
  if (current_.reader) retire();
  state_ = State::kReleased;
}

std::optional<std::string_view> FileFollower::nextReleased() {
  while (!moved_.empty()) {
    if (auto line = nextMoved(/*toTheEnd=*/false)) return line;
    if (skipToTell() || stop_.stop_requested()) return std::nullopt;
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
