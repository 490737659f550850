#pragma once
// The line pattern of Apache-style access logs (combined or common format, optionally led by
// a virtual-host list):
//   ^(?:(\S+(?:,\s\S+)*)\s)?(\S+)\s(\S+)\s([\S\s]+)\s\[(TIME)\]\s(.*)
// with TIME = \d{2}/\w{3}/\d{2}(?:\d{2}:){3}\d{2} [-+]\d{4}, matched with leftmost-first
// (backtracking) preference. MatchApacheLine gives exactly the groups this pattern gives, in
// one pass over the line instead of a backtracking match: with the user group running to the
// last bracketed time and the host and log-name groups being single words, the only choice the
// pattern makes is whether the first word is a virtual host, and it takes it as one whenever
// the rest still fits. The tests hold it against RE2 running the pattern itself.
// Pure functions; the groups are views into the line.

#include <optional>
#include <string_view>

namespace kiv::processor {

inline constexpr std::string_view kApacheLinePattern =
    R"(^(?:(\S+(?:,\s\S+)*)\s)?(\S+)\s(\S+)\s([\S\s]+)\s\[(\d{2}/\w{3}/\d{2}(?:\d{2}:){3}\d{2} [-+]\d{4})\]\s(.*))";

struct ApacheLineGroups {
  std::string_view virtualHost;  // empty when the line has none
  std::string_view host;
  std::string_view remoteLogname;
  std::string_view user;
  std::string_view time;
  std::string_view rest;
};

// The groups of the pattern in line, or nullopt when it does not match.
std::optional<ApacheLineGroups> MatchApacheLine(std::string_view line);

}  // namespace kiv::processor
