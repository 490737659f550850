#pragma once
// LineReader: splits what a file descriptor or another ByteSource (such as a gzip decompressor)
// yields into lines ended by a line feed, reading in large blocks. It serves two kinds of readers:
//   - reading a stored file to its end: the carriage return before the line feed is dropped,
//     a last line without line feed counts, and lines may be limited in length;
//   - following a growing file: bytes are kept as they are, and a last line without its line
//     feed is held back; after the end was reached, Next may be called again to read what has
//     been appended since, and the held-back line is completed from it. A line over the limit
//     is skipped up to its line feed, so that the buffer stays bounded whatever is written.
// The reader owns neither the descriptor nor the source; the caller keeps them while reading.
// Lines are views into the reader's buffer, valid until the next call.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/byte_source.h"

namespace kiv::base {

class LineReader {
 public:
  struct Options {
    // Longest line in bytes, not counting its line feed; 0 for no limit.
    std::size_t maxLine = 0;
    // Drop one carriage return before the line feed (and at the end of a last line).
    bool dropCR = false;
    // At the end of the data a last line without line feed is returned as a line; otherwise
    // it is held back until its line feed arrives.
    bool lastLineAtEnd = false;
    // A line longer than maxLine is dropped up to its line feed (Next says kTooLong once for it,
    // as soon as it is over the limit) and reading goes on after it; otherwise reading ends.
    bool skipTooLong = false;
  };

  enum class Result {
    kLine,     // line holds the next line
    kEnd,      // no more data for now (end of file)
    kTooLong,  // a line longer than maxLine: nothing more is returned, unless skipTooLong
    kError,    // reading failed: Failure() tells why; nothing more is returned
  };

  // The smallest block read at once.
  static constexpr std::size_t kBlockSize = 64 * 1024;

  LineReader(int fd, Options options);
  LineReader(ByteSource& source, Options options);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  Result Next(std::string_view& line);

  // Why reading failed, after kError.
  const ReadFailure& Failure() const { return failure_; }
  // The errno value of the failed read after kError (0 when no system call failed).
  int Errno() const { return failure_.err; }
  // Whether bytes have been read that no returned line covers (a held-back line).
  bool Pending() const { return end_ > start_; }
  // Bytes taken from the source that are behind the reader: returned lines with their line
  // feeds, and skipped bytes.
  std::size_t Consumed() const { return read_ - (end_ - start_); }
  // The size of the buffer: with a limit never above kBlockSize or maxLine + 1 bytes, whichever
  // is larger, whatever is read.
  std::size_t Capacity() const { return buf_.size(); }

 private:
  std::string_view take(std::size_t from, std::size_t to);
  // Lets go of the buffered bytes up to to.
  void drop(std::size_t to) { start_ = scan_ = to; }

  std::optional<FdSource> fdSource_;
  ByteSource* source_;
  Options options_;
  std::vector<char> buf_;
  std::size_t start_ = 0;  // first byte not yet returned
  std::size_t scan_ = 0;   // bytes before this one hold no line feed
  std::size_t end_ = 0;    // end of the bytes read
  std::size_t read_ = 0;   // bytes taken from the source in all
  ReadFailure failure_;
  bool tooLong_ = false;
  bool skipping_ = false;  // in a line over the limit: its bytes go up to its line feed
  bool failed_ = false;
};

}  // namespace kiv::base
