#include "processor/logs/followed_lines.h"

#include <string>
#include <vector>

namespace kiv::processor {

void HandleFollowedLines(TailFiles& tail, const std::stop_token& stop,
                         const std::function<bool(std::string_view)>& handle,
                         const std::function<bool()>& flush) {
  auto& lines = tail.lineChan();
  std::vector<std::string> batch;
  std::size_t next = 0;  // the first line of batch not yet handled
  // False when a line could not be handled; the lines after it stay in batch.
  const auto handleAll = [&] {
    while (next < batch.size()) {
      if (!handle(batch[next++])) return false;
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
