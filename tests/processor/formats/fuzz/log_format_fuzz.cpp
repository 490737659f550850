// libFuzzer target for the nginx log-format matcher, differential: for a fuzzed format and
// line, the scanner (the fast engine) and RE2 on the generated pattern (the reference) must
// agree on whether the format builds, whether the line matches, and on every field's value.
// The $request value of a matched line is split by the direct request-line reader and by its
// pattern, which must agree as well.
//
// Input: the format, a line feed, the log line (up to the next line feed, as the line readers
// never hand over one).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_check.h"
#include "processor/formats/log_format_entry.h"
#include "processor/formats/log_format_matcher.h"
#include "processor/formats/nginx_request_line.h"

namespace {

using kiv::fuzz::Escaped;
using kiv::fuzz::Require;
using kiv::processor::LogFormatMatcher;

std::string show(const kiv::base::Status& status, const kiv::processor::LogFormatEntry& entry) {
  if (!status) return "error " + Escaped(status.error().Text());
  std::string out;
  for (std::size_t i = 0; i < entry.Size(); ++i) {
    out += std::string(entry.Name(i)) + "=[" + Escaped(entry.Value(i)) + "] ";
  }
  return out;
}

using Built = std::expected<LogFormatMatcher, kiv::base::Error>;

// Both engines' matchers for format. Compiling the pattern costs more than matching a line,
// and the fuzzer often changes only the line, so recent formats keep their matchers.
const std::pair<Built, Built>& matchers(std::string_view format) {
  static std::map<std::string, std::pair<Built, Built>, std::less<>> recent;
  if (const auto it = recent.find(format); it != recent.end()) return it->second;
  if (recent.size() >= 512) recent.clear();
  return recent
      .emplace(std::string(format),
               std::pair(LogFormatMatcher::Build(format, LogFormatMatcher::Engine::kFastest),
                         LogFormatMatcher::Build(format, LogFormatMatcher::Engine::kRegex)))
      .first->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::string_view format = kiv::fuzz::TakeLine(input);
  const std::string_view line = kiv::fuzz::TakeLine(input);

  const auto& [fast, regex] = matchers(format);
  Require(fast.has_value() == regex.has_value(), "both engines build the format or neither");
  if (!fast) {
    Require(fast.error() == regex.error(), "both engines refuse the format alike");
    return 0;
  }
  Require(fast->Pattern() == regex->Pattern() && fast->Names() == regex->Names(),
          "both engines see the same pattern and variables");
  Require(!regex->UsesScanner(), "the reference engine is the regex");

  kiv::processor::LogFormatEntry fastEntry, regexEntry;
  const auto fastStatus = fast->Match(line, fastEntry);
  const auto regexStatus = regex->Match(line, regexEntry);
  const std::string a = show(fastStatus, fastEntry);
  const std::string b = show(regexStatus, regexEntry);
  Require(a == b, "the scanner and RE2 agree on the line",
          "format: " + Escaped(format) + "\npattern: " + Escaped(fast->Pattern()) +
              "\nline: " + Escaped(line) + "\nscanner: " + a + "\nregex:   " + b);

  if (const auto request = fastEntry.Find("request"); fastStatus && request) {
    const auto direct = kiv::processor::ParseNginxRequestLine(*request);
    const auto pattern = kiv::processor::ParseNginxRequestLineByPattern(*request);
    auto parts = [](const auto& r) {
      if (!r) return "error " + r.error().Text();
      return "[" + Escaped(r->Method) + "][" + Escaped(r->Url) + "][" + Escaped(r->Protocol) + "]";
    };
    Require(parts(direct) == parts(pattern), "the request line splits alike both ways",
            "request: " + Escaped(*request) + "\ndirect:  " + parts(direct) +
                "\npattern: " + parts(pattern));
  }
  return 0;
}
