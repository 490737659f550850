#include "processor/logs/nginx_log_capture.h"

#include <optional>
#include <string>
#include <vector>

#include "base/split_list.h"
#include "processor/logs/nginx_line_handler.h"

namespace kiv::processor {

NginxLogCapture::NginxLogCapture(std::string logFile, std::string logFormat)
    : logFile_(std::move(logFile)), logFormat_(std::move(logFormat)) {}

base::Status NginxLogCapture::Process(const config::Config& config, Channels& channels) {
  // A followed line is published with the time it was logged at, at once.
  auto handler = NginxLineHandler::Build(
      logFormat_, NginxLineHandler::Mode::kCapture,
      [](std::int64_t logged) -> std::optional<std::int64_t> { return logged; }, config, channels);
  if (!handler) return std::unexpected(handler.error());

  tail_.Start(base::SplitList(logFile_), config, channels);
  // Every line waiting is taken at once, and their records go out together once they are
  // handled: a busy log costs a wake-up per batch of lines, not per line.
  auto& lines = tail_.lineChan();
  std::vector<std::string> batch;
  std::size_t next = 0;  // the first line of batch not yet handled
  // False when a line could not be handled; the lines after it stay in batch.
  const auto handleAll = [&] {
    while (next < batch.size()) {
      if (!handler->Handle(batch[next++])) return false;
    }
    batch.clear();
    next = 0;
    return handler->Flush();
  };
  while (lines.ReceiveBatch(batch, channels.Stop.get_token())) {
    if (!handleAll()) break;
  }
  // Stopping: no new input, but every line already read is handled.
  tail_.Finish();
  if (handleAll()) {
    while (lines.ReceiveBatch(batch)) {
      if (!handleAll()) break;
    }
  }
  tail_.Stop();
  return {};
}

}  // namespace kiv::processor
