#include "processor/tail/file_follower.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kiv::processor {

std::expected<std::unique_ptr<FileFollower>, base::Error> FileFollower::Start(std::string path,
                                                                              Detection detection) {
  auto watch = ChangeWatch::Make(path, detection == Detection::kPoll);
  if (!watch) return std::unexpected(watch.error());
  // Positioned before Start returns, so that everything written afterwards is delivered.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const bool missing = !fd && errno == ENOENT;
  if (fd && ::lseek(fd.get(), 0, SEEK_END) < 0) fd.reset();
  return std::unique_ptr<FileFollower>(
      new FileFollower(std::move(path), std::move(*watch), std::move(fd), missing));
}

FileFollower::FileFollower(std::string path, std::unique_ptr<ChangeWatch> watch, UniqueFd fd,
                           bool missing)
    : path_(std::move(path)), watch_(std::move(watch)), fd_(std::move(fd)), missing_(missing) {
  if (fd_) {
    reader_.emplace(fd_.get(), base::LineReader::Options{});
    change_ = watch_->Watch(fd_.get());
  } else if (!missing_) {
    ended_ = true;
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

std::string FileFollower::StopReason() const {
  std::lock_guard lock(mu_);
  return stopReason_;
}

bool FileFollower::open(bool atEnd) {
  reader_.reset();
  fd_.reset();
  for (;;) {
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd_) break;
    if (errno != ENOENT || stop_.stop_requested() || !watch_->WaitForFile()) return false;
  }
  if (atEnd && ::lseek(fd_.get(), 0, SEEK_END) < 0) return false;
  reader_.emplace(fd_.get(), base::LineReader::Options{});
  change_ = watch_->Watch(fd_.get());
  return true;
}

std::optional<std::string> FileFollower::end() {
  ended_ = true;
  reader_.reset();
  fd_.reset();
  return std::nullopt;
}

std::optional<std::string> FileFollower::Next() {
  while (!ended_ && !stop_.stop_requested()) {
    // The file found at the start is read from its end, and so is one that was missing then;
    // files that take over the name later are new and read whole.
    if (!reader_ && !open(/*atEnd=*/missing_)) return end();
    missing_ = false;

    std::string_view line;
    if (change_ == Change::kGrown || change_ == Change::kDeleted) {
      switch (reader_->Next(line)) {
        case base::LineReader::Result::kLine:
          return std::string(line);
        case base::LineReader::Result::kEnd:
          break;
        default:
          return end();
      }
    }
    switch (change_) {
      case Change::kGrown:
        change_ = watch_->Wait(::lseek(fd_.get(), 0, SEEK_CUR));
        break;
      case Change::kDeleted:
        // Everything written before the move or removal has been read: on to the new file.
      case Change::kTruncated:
        reader_.reset();
        break;
      default:
        return end();
    }
  }
  return end();
}

}  // namespace kiv::processor
