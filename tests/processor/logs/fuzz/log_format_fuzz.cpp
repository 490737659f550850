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
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "processor/logs/log_format_entry.h"
#include "processor/logs/log_format_matcher.h"
#include "processor/logs/nginx_request_line.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::string_view format = kiv::fuzz::TakeLine(input);
  const std::string_view line = kiv::fuzz::TakeLine(input);

  auto fast = LogFormatMatcher::Build(format, LogFormatMatcher::Engine::kFastest);
  auto regex = LogFormatMatcher::Build(format, LogFormatMatcher::Engine::kRegex);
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
