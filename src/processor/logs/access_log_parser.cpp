/*
 * Chooses between LTSV and Apache text from one line, then parses strictly in the chosen format.
 * The choice lives in the caller's optional and is made once.
 */
#include "processor/logs/access_log_parser.h"

#include "processor/logs/apache_text_parser.h"
#include "processor/logs/ltsv_parser.h"

namespace kiv::processor {

std::expected<AccessLogParser, base::Error> AccessLogParser::Guess(std::string_view line) {
  // A tabbed label alone does not decide: the line must also parse as LTSV, or Apache is tried.
  if ((line.find("\thost:") != std::string_view::npos ||
       line.find("\ttime:") != std::string_view::npos) &&
      ParseLtsv(line, TimeCheck::kLenient)) {
    return AccessLogParser(Format::kLtsv);
  }
  auto apache = ParseApacheText(line, TimeCheck::kLenient);
  if (!apache) return std::unexpected(std::move(apache.error()));
  return AccessLogParser(Format::kApache);
}

std::expected<AccessLogEntry, base::Error> AccessLogParser::Parse(std::string_view line) const {
  return format_ == Format::kLtsv ? ParseLtsv(line, TimeCheck::kStrict)
                                  : ParseApacheText(line, TimeCheck::kStrict);
}

std::expected<AccessLogEntry, base::Error> ParseAccessLogLine(
    std::optional<AccessLogParser>& parser, std::string_view line) {
  // A failed guess leaves parser empty, so the next line is guessed afresh; a later parse error
  // keeps the format.
  if (!parser) {
    auto guessed = AccessLogParser::Guess(line);
    if (!guessed) return std::unexpected(std::move(guessed.error()));
    parser = *guessed;
  }
  return parser->Parse(line);
}

}  // namespace kiv::processor
