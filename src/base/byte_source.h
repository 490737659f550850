#pragma once
// ByteSource: where a LineReader takes its bytes from, a file descriptor or a decompressor
// stacked on one. A source is read from one thread at a time.
//
// FdSource reads a descriptor that it does not own; the caller keeps it open while reading.

#include <cstddef>
#include <expected>
#include <string>

namespace kiv::base {

// Why a read failed: the errno value for a failed system call (0 otherwise) and the reason
// as the messages show it ("input/output error", "gzip: invalid header").
struct ReadFailure {
  int err = 0;
  std::string text;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most size bytes (size > 0) into buf: their count, 0 only at the end of the data
  // (a growing file may have more later), or why reading failed.
  virtual std::expected<std::size_t, ReadFailure> Read(char* buf, std::size_t size) = 0;
};

class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, ReadFailure> Read(char* buf, std::size_t size) override;

 private:
  int fd_;
};

}  // namespace kiv::base
