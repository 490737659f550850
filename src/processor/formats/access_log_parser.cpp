/*
 * Settles the format of an access log on the first line that fits one, then parses later lines in
 * that format. ParseAccessLogLine adds a clock fallback to ParseAccessLogEntry, which calls Guess
 * only while the caller's optional is empty. That optional is the sole state, so each log needs
 * its own.
 */
#include "processor/formats/access_log_parser.h"

#include <chrono>

#include "processor/formats/apache_text_parser.h"
#include "processor/formats/ltsv_parser.h"
#include "processor/log_pacing.h"

namespace kiv::processor {

std::expected<AccessLogParser, base::Error> AccessLogParser::Guess(std::string_view line) {
  // A label that opens the line has no tab before it, so "time:...\thost:..." qualifies through
  // host.
  if ((line.find("\thost:") != std::string_view::npos ||
       line.find("\ttime:") != std::string_view::npos) &&
      ParseLtsv(line)) {
    return AccessLogParser(Format::kLtsv);
  }
  auto apache = ParseApacheText(line);
  if (!apache) return std::unexpected(std::move(apache.error()));
  return AccessLogParser(Format::kApache);
}

std::expected<AccessLogEntry, base::Error> AccessLogParser::Parse(std::string_view line) const {
  return format_ == Format::kLtsv ? ParseLtsv(line) : ParseApacheText(line);
}

std::expected<AccessLogEntry, base::Error> ParseAccessLogEntry(
    std::optional<AccessLogParser>& parser, std::string_view line) {
  if (!parser) {
    auto guessed = AccessLogParser::Guess(line);
    // A failed guess leaves parser empty, so the next line is guessed afresh.
    if (!guessed) return std::unexpected(std::move(guessed.error()));
    parser = *guessed;
  }
  return parser->Parse(line);
}

std::expected<AccessLogEntry, base::Error> ParseAccessLogLine(
    std::optional<AccessLogParser>& parser, std::string_view line) {
  auto entry = ParseAccessLogEntry(parser, line);
  // The clock is read only for the rare line that needs it.
  if (entry && !entry->Time) {
    entry->Time = processor::NowNanos();
  }
  return entry;
}

}  // namespace kiv::processor
