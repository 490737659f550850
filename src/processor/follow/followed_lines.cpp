#include "processor/follow/followed_lines.h"

#include <string>
#include <vector>

namespace kiv::processor {

void HandleFollowedLines(
    TailFiles& tail, const std::stop_token& stop,
    const std::function<bool(std::string_view line, data::FilePosition end)>& handle,
    const std::function<bool()>& flush) {
  auto& lines = tail.lineChan();
  std::vector<LineBlock> batch;  // blocks of lines
  std::size_t next = 0;          // the first block of batch not yet handled whole
  std::size_t at = 0;            // where its first line not yet handled starts
  std::size_t run = 0;           // the runs of it passed (LineBlock::EndOf)
  // False when a line could not be handled; the lines after it stay in batch.
  const auto handleAll = [&] {
    for (; next < batch.size(); ++next, at = 0, run = 0) {
      const LineBlock& block = batch[next];
      std::string_view line;
      for (std::size_t from = at; NextLineOfBlock(block.lines, at, line); from = at) {
        if (!handle(line, block.EndOf(from, at, run))) return false;
      }
    }
    batch.clear();
    next = 0;
    return flush();
  };
  while (lines.ReceiveBatch(batch, stop)) {
    if (!handleAll()) break;
  }
  // Stopping: no new input, but every line already read is handled.
  tail.Finish();
  if (handleAll()) {
    while (lines.ReceiveBatch(batch)) {
      if (!handleAll()) break;
    }
  }
  tail.Stop();
}

}  // namespace kiv::processor
