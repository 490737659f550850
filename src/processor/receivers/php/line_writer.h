#pragma once
// LineWriter: whole lines from many threads onto one stdio stream, in the order they were
// given, never interleaved. A line is added to a buffer, and the thread that finds no write in
// progress writes the buffer (its own line and any added meanwhile) and flushes it, again until
// nothing is left; the others return at once. So no line waits for a timer or a later line,
// none is left behind once Write has returned everywhere, and under load many lines share one
// write. A stream that does not take its lines (a full pipe) holds the writers back once
// kMaxPending bytes wait, as writing each line directly would.

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace kiv::processor {

class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  static constexpr std::size_t kMaxPending = std::size_t{1} << 20;

  // text: one or more whole lines.
  void Write(std::string_view text);

 private:
  std::FILE* out_;
  std::mutex mu_;  // guards pending_ and writing_
  std::condition_variable written_;
  std::string pending_;
  bool writing_ = false;
  std::string batch_;  // only the writing thread uses it
};

}  // namespace kiv::processor
