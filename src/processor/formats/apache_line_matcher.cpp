#include "processor/formats/apache_line_matcher.h"

#include "base/ascii.h"

namespace kiv::processor {
namespace {

// \s of the pattern: tab, line feed, form feed, carriage return, blank (not vertical tab).
bool isWord(char c) {
  return base::IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

constexpr std::size_t kTimeLength = 26;  // 05/Nov/2019:11:40:08 +0100

// Whether t starts with the shape \d{2}/\w{3}/\d{2}(?:\d{2}:){3}\d{2} [-+]\d{4}.
bool isTime(const char* t) {
  static constexpr char kShape[] = "dd/www/dddd:dd:dd:dd sdddd";
  for (std::size_t i = 0; i < kTimeLength; ++i) {
    const char c = t[i];
    switch (kShape[i]) {
      case 'd':
        if (!base::IsDigit(c)) return false;
        break;
      case 'w':
        if (!isWord(c)) return false;
        break;
      case 's':
        if (c != '+' && c != '-') return false;
        break;
      default:
        if (c != kShape[i]) return false;
    }
  }
  return true;
}

// Position of the blank before the last "\s[TIME]\s" of line; npos when there is none.
std::size_t lastTimeMark(std::string_view line) {
  constexpr std::size_t kMark = kTimeLength + 4;  // blank, brackets, blank
  if (line.size() < kMark) return std::string_view::npos;
  std::size_t bracket = line.size() - kMark + 1;
  while ((bracket = line.rfind('[', bracket)) != std::string_view::npos && bracket > 0) {
    const char* p = line.data() + bracket;
    if (base::IsSpace(p[-1]) && isTime(p + 1) && p[kTimeLength + 1] == ']' &&
        base::IsSpace(p[kTimeLength + 2])) {
      return bracket - 1;
    }
    --bracket;
  }
  return std::string_view::npos;
}

// End of the word (run of non-blanks) that starts at i.
std::size_t wordEnd(std::string_view line, std::size_t i) {
  while (i < line.size() && !base::IsSpace(line[i])) ++i;
  return i;
}

// With words starting at 0: position after "word \s word \s ... word \s" of n words, each
// separated by exactly one blank; npos if the line does not start so.
std::size_t afterWords(std::string_view line, int n, std::size_t ends[]) {
  std::size_t i = 0;
  for (int k = 0; k < n; ++k) {
    const std::size_t end = wordEnd(line, i);
    if (end == i || end >= line.size()) return std::string_view::npos;
    ends[k] = end;
    i = end + 1;
  }
  return i;
}

}  // namespace

std::optional<ApacheLineGroups> MatchApacheLine(std::string_view line) {
  const std::size_t mark = lastTimeMark(line);
  if (mark == std::string_view::npos) return std::nullopt;
  ApacheLineGroups g;
  g.time = line.substr(mark + 2, kTimeLength);
  g.rest = line.substr(mark + kTimeLength + 4);
  g.rest = g.rest.substr(0, g.rest.find('\n'));

  // Leading words: virtual host, client host and log name first; without the virtual host
  // if the user group would then be empty (or the words are not there).
  std::size_t ends[3];
  for (const int words : {3, 2}) {
    const std::size_t user = afterWords(line, words, ends);
    if (user == std::string_view::npos || user >= mark) continue;
    std::size_t start = 0;
    std::string_view* groups[3] = {&g.virtualHost, &g.host, &g.remoteLogname};
    for (int k = 0; k < words; ++k) {
      *groups[k + 3 - words] = line.substr(start, ends[k] - start);
      start = ends[k] + 1;
    }
    g.user = line.substr(user, mark - user);
    return g;
  }
  return std::nullopt;
}

}  // namespace kiv::processor
