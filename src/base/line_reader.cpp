#include "base/line_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kiv::base {

LineReader::LineReader(int fd, Options options)
    : fdSource_(std::in_place, fd), source_(&*fdSource_), options_(options), buf_(kBlockSize) {}

LineReader::LineReader(ByteSource& source, Options options)
    : source_(&source), options_(options), buf_(kBlockSize) {}

std::string_view LineReader::take(std::size_t from, std::size_t to) {
  if (options_.dropCR && to > from && buf_[to - 1] == '\r') --to;
  return std::string_view(buf_.data() + from, to - from);
}

LineReader::Result LineReader::Next(std::string_view& line) {
  if (tooLong_) return Result::kTooLong;
  if (failed_) return Result::kError;
  const std::size_t max = options_.maxLine;
  for (;;) {
    if (const void* p = std::memchr(buf_.data() + scan_, '\n', end_ - scan_)) {
      const std::size_t lf = static_cast<const char*>(p) - buf_.data();
      if (max != 0 && (skipping_ || lf - start_ > max)) {
        if (!options_.skipTooLong) break;
        drop(lf + 1);
        // The end of a line reported when it went over the limit.
        if (std::exchange(skipping_, false)) continue;
        return Result::kTooLong;
      }
      line = take(start_, lf);
      start_ = scan_ = lf + 1;
      return Result::kLine;
    }
    scan_ = end_;
    if (max != 0 && (skipping_ || end_ - start_ > max)) {
      if (!options_.skipTooLong) break;
      // What there is of the line goes now, the rest as it is read.
      drop(end_);
      if (!std::exchange(skipping_, true)) return Result::kTooLong;
    }
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scan_ = end_;
      start_ = 0;
    }
    // Only a line longer than a block makes the buffer grow; with a limit, never beyond room
    // for the longest line and one byte more, which tells that a line is too long.
    if (end_ == buf_.size()) {
      buf_.resize(max == 0 ? buf_.size() * 2 : std::min(buf_.size() * 2, max + 1));
    }
    const auto n = source_->Read(buf_.data() + end_, buf_.size() - end_);
    if (!n) {
      failure_ = n.error();
      // A decompressor cannot go on past damage, so no reader tries again.
      failed_ = true;
      return Result::kError;
    }
    if (*n > 0) {
      end_ += *n;
      read_ += *n;
      continue;
    }
    if (options_.lastLineAtEnd && end_ > start_) {
      line = take(start_, end_);
      start_ = scan_ = end_;
      return Result::kLine;
    }
    return Result::kEnd;
  }
  tooLong_ = true;
  return Result::kTooLong;
}

}  // namespace kiv::base
