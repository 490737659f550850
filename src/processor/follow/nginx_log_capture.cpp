/*
 * Turns followed nginx log lines into published requests by joining two parts: a line handler
 * built from the log format, and FollowLines, which feeds it lines from the files. The handler is
 * built first, so a bad format ends Process before any file is opened.
 */
#include "processor/follow/nginx_log_capture.h"

#include <optional>
#include <string_view>

#include "base/split_list.h"
#include "processor/follow/followed_lines.h"
#include "processor/formats/nginx_line_handler.h"

namespace kiv::processor {

NginxLogCapture::NginxLogCapture(std::string logFile, std::string logFormat)
    : logFile_(std::move(logFile)), logFormat_(std::move(logFormat)) {}

base::Status NginxLogCapture::Process(const config::Config& config, Channels& channels) {
  // A followed line is published with the time it was logged at, at once.
  auto handler = NginxLineHandler::Build(
      logFormat_, NginxLineHandler::Mode::kCapture,
      [](std::int64_t logged) -> std::optional<std::int64_t> { return logged; }, config, channels);
  if (!handler) return std::unexpected(handler.error());

  // Both callbacks hold the local handler by reference, so they must not be called after Process
  // returns.
  FollowLines(
      tail_, base::SplitList(logFile_), config, channels,
      [&](std::string_view line, data::FilePosition end) { return handler->Handle(line, end); },
      [&] { return handler->Flush(); });
  return {};
}

}  // namespace kiv::processor
