#pragma once
// The reference for the Apache line matcher: the groups RE2 finds with the Apache line
// pattern itself, bytes taken one by one (Latin-1), as the lines are not necessarily UTF-8.
// Shared by the matcher's table test and its differential fuzz target.

#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>

#include "processor/formats/apache_line_matcher.h"

namespace kiv::processor {

inline std::optional<ApacheLineGroups> MatchApacheLineWithRE2(std::string_view line) {
  static const RE2 re(std::string(kApacheLinePattern), [] {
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

}  // namespace kiv::processor
