#pragma once
// LineBlock: what TailFiles hands to its LineSink: lines of a file that follow
// each other in it, in one buffer, with where the first begins, so that every line's record can
// carry where it ended (data::FilePosition). NextLineOfBlock takes the lines out again.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "data/request.h"

namespace kiv::processor {

// A block of lines: lines of one file that follow each other in it; with tail-every-match,
// such runs of several files one after another (more).
struct LineBlock {
  // Lines of another file from byte at of lines on, the first of them at start.offset in it.
  struct Run {
    std::size_t at = 0;
    data::FilePosition start;
  };

  std::string lines;  // each line followed by a line feed (NextLineOfBlock)
  // The file's number (0 when its identity could not be read) and the offset of the first line:
  // a line of the first run that NextLineOfBlock took up to at ends at offset start.offset + at.
  data::FilePosition start;
  std::vector<Run> more;  // the further runs, in the order of lines

  // Where the line that NextLineOfBlock took from from up to at ends in its file. run: the
  // runs passed so far, 0 for a new block; lines are to be taken in order.
  data::FilePosition EndOf(std::size_t from, std::size_t at, std::size_t& run) const {
    while (run < more.size() && more[run].at <= from) ++run;
    if (run == 0) return {.file = start.file, .offset = start.offset + at};
    const Run& r = more[run - 1];
    return {.file = r.start.file, .offset = r.start.offset + (at - r.at)};
  }
};

// Takes the line of a block that starts at offset at, and moves at past it; false
// once at is at the block's end.
inline bool NextLineOfBlock(std::string_view block, std::size_t& at, std::string_view& line) {
  if (at >= block.size()) return false;
  const std::size_t lf = block.find('\n', at);
  line = block.substr(at, lf - at);
  at = lf + 1;
  return true;
}

}  // namespace kiv::processor
