// libFuzzer target for the Apache line matcher, differential: the one-pass matcher and RE2
// running the Apache line pattern itself (bytes as Latin-1, the lines need not be UTF-8) must
// agree on whether a line matches and on every group.
//
// Input: the log line (up to the first line feed, as the line readers never hand over one).

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "processor/formats/apache_line_matcher.h"
#include "processor/formats/apache_line_reference.h"

namespace {

using kiv::fuzz::Escaped;
using kiv::fuzz::Require;
using kiv::processor::ApacheLineGroups;

std::string show(const std::optional<ApacheLineGroups>& g) {
  if (!g) return "no match";
  std::string out;
  for (std::string_view part :
       {g->virtualHost, g->host, g->remoteLogname, g->user, g->time, g->rest}) {
    out += "[" + Escaped(part) + "]";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::string_view line = kiv::fuzz::TakeLine(input);
  const std::string a = show(kiv::processor::MatchApacheLine(line));
  const std::string b = show(kiv::processor::MatchApacheLineWithRE2(line));
  Require(a == b, "the matcher and RE2 agree on the line",
          "line: " + Escaped(line) + "\nmatcher: " + a + "\nRE2:     " + b);
  return 0;
}
