// libFuzzer target for the Apache/LTSV access-log parser: a log's lines in turn, with the
// format settled by the first line that fits one, as the Apache sources read them; each
// entry made into a record and encoded.
//
// Input: the log text; lines end at line feeds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "data/request.h"
#include "fuzz/fuzz_check.h"
#include "processor/formats/access_log_parser.h"
#include "processor/formats/apache_log_request.h"

namespace {

using kiv::fuzz::Require;
using kiv::processor::AccessLogParser;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  std::optional<AccessLogParser> parser;
  while (!input.empty()) {
    const std::string_view line = kiv::fuzz::TakeLine(input);
    const bool settled = parser.has_value();
    auto entry = kiv::processor::ParseAccessLogLine(parser, line);
    if (!entry) {
      Require(!entry.error().Text().empty(), "a rejected line says why");
      continue;
    }
    Require(parser.has_value(), "a read line settles the format");
    if (!settled) {
      const auto guessed = AccessLogParser::Guess(line);
      Require(guessed.has_value() && guessed->format() == parser->format(),
              "the settled format is the one the line fits");
    }
    Require(entry->Time.has_value(), "a read entry has a valid time");

    const std::int64_t created = *entry->Time;
    const std::string source = entry->Host;
    kiv::data::Request request;
    kiv::processor::FillApacheRequest(request, std::move(*entry), source, "host", created);
    const auto wire = request.Marshal();
    kiv::data::Request decoded;
    Require(wire.has_value() &&
                decoded.Unmarshal(std::span<const std::uint8_t>(*wire)).has_value() &&
                decoded == request,
            "the record encodes and decodes to itself");
  }
  return 0;
}
