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
#include "processor/logs/apache_line_matcher.h"

namespace {

using kiv::fuzz::Escaped;
using kiv::fuzz::Require;
using kiv::processor::ApacheLineGroups;

std::optional<ApacheLineGroups> matchWithRE2(std::string_view line) {
  static const RE2 re(std::string(kiv::processor::kApacheLinePattern), [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }());
  re2::StringPiece g[6];
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re, &g[0], &g[1], &g[2], &g[3],
                         &g[4], &g[5])) {
    return std::nullopt;
  }
  auto view = [](re2::StringPiece p) { return std::string_view(p.data(), p.size()); };
  return ApacheLineGroups{view(g[0]), view(g[1]), view(g[2]), view(g[3]), view(g[4]), view(g[5])};
}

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
  const std::string b = show(matchWithRE2(line));
  Require(a == b, "the matcher and RE2 agree on the line",
          "line: " + Escaped(line) + "\nmatcher: " + a + "\nRE2:     " + b);
  return 0;
}
