#include "base/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kiv::base {

LineReader::LineReader(int fd, Options options)
    : fd_(fd), options_(options), buf_(std::max(kBlockSize, options.maxLine + 1)) {}

std::string_view LineReader::take(std::size_t from, std::size_t to) {
  if (options_.dropCR && to > from && buf_[to - 1] == '\r') --to;
  return std::string_view(buf_.data() + from, to - from);
}

LineReader::Result LineReader::Next(std::string_view& line) {
  if (tooLong_) return Result::kTooLong;
  const std::size_t max = options_.maxLine;
  for (;;) {
    if (const void* p = std::memchr(buf_.data() + scan_, '\n', end_ - scan_)) {
      const std::size_t lf = static_cast<const char*>(p) - buf_.data();
      if (max != 0 && lf - start_ > max) break;
      line = take(start_, lf);
      start_ = scan_ = lf + 1;
      return Result::kLine;
    }
    scan_ = end_;
    if (max != 0 && end_ - start_ > max) break;
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scan_ = end_;
      start_ = 0;
    }
    // Only a line without limit outgrows the buffer.
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      if (options_.lastLineAtEnd && end_ > start_) {
        line = take(start_, end_);
        start_ = scan_ = end_;
        return Result::kLine;
      }
      return Result::kEnd;
    }
    if (errno == EINTR) continue;
    errno_ = errno;
    return Result::kError;
  }
  tooLong_ = true;
  return Result::kTooLong;
}

}  // namespace kiv::base
