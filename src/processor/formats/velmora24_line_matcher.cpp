/*
 * Matches a line by recursive backtracking over a fixed list of pattern parts. The constructor
 * builds the parts and, for each, a table of the bytes that can start it; Match resets the
 * per-line state and starts at part 0. From there match and tryNext call each other, one part
 * further each time, so the recursion is no deeper than the list. The tables rule out end
 * positions before a call is made, and failed_ stops a part from being tried twice at the same
 * position.
 */
#include "processor/formats/velmora24_line_matcher.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"

namespace kiv::processor {
namespace {

using Kind = Velmora24LineMatcher::Kind;
using Part = Velmora24LineMatcher::Part;

bool isWord(unsigned char c) {
  return base::IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

Part lit(std::string text) { return {Kind::kLiteral, std::move(text), 0, 0}; }
Part space() { return {Kind::kSpacePlus, {}, 0, 0}; }
Part lazy(int group) { return {Kind::kLazyAny, {}, 0, group}; }
Part digits(int count, int group) { return {Kind::kDigits, {}, count, group}; }
Part digitsPlus(int group) { return {Kind::kDigitsPlus, {}, 0, group}; }

// The pattern, part by part:
// ^(.+?)\*\*\*(.+?)\s+-\s+(.+?)\s+\[(\d\d)/(\w+)/(\d\d\d\d):(\d\d):(\d\d):(\d\d)\s+(.+?)\]\s+
// "(.+?)\s+(.+?)\s+(.+?)"\s+(\d+)\s+(.+?)\s+"(.+?)"\s+"(.+?)"\s+"Traffic\s+IN:(\d+)\s+
// OUT:(\d+)"\s+"ReqTime:(\d)\s+sec"\s+"Pid:(\d+)"\s+"Client:\s*(.+?)"
std::vector<Part> shopPattern() {
  // Each literal needs at least one byte, because the constructor reads text[0]. Group 22 must
  // stay just before a closing literal of one byte, since Match works out the end of the whole
  // match from it.
  return {
      lazy(1),          lit("***"),        lazy(2),          space(),
      lit("-"),         space(),           lazy(3),          space(),
      lit("["),         digits(2, 4),      lit("/"),         {Kind::kWordPlus, {}, 0, 5},
      lit("/"),         digits(4, 6),      lit(":"),         digits(2, 7),
      lit(":"),         digits(2, 8),      lit(":"),         digits(2, 9),
      space(),          lazy(10),          lit("]"),         space(),
      lit("\""),        lazy(11),          space(),          lazy(12),
      space(),          lazy(13),          lit("\""),        space(),
      digitsPlus(14),   space(),           lazy(15),         space(),
      lit("\""),        lazy(16),          lit("\""),        space(),
      lit("\""),        lazy(17),          lit("\""),        space(),
      lit("\"Traffic"), space(),           lit("IN:"),       digitsPlus(18),
      space(),          lit("OUT:"),       digitsPlus(19),   lit("\""),
      space(),          lit("\"ReqTime:"), digits(1, 20),    space(),
      lit("sec\""),     space(),           lit("\"Pid:"),    digitsPlus(21),
      lit("\""),        space(),           lit("\"Client:"), {Kind::kSpaceStar, {}, 0, 0},
      lazy(22),         lit("\""),
  };
}

}  // namespace

Velmora24LineMatcher::Velmora24LineMatcher() : parts_(shopPattern()) {
  const std::size_t n = parts_.size();
  // The extra entry n lets match look up part + 1 even for the last part.
  first_.assign(n + 1, {});
  first_[n].fill(true);  // after the last part anything may follow
  // Runs backwards because a kSpaceStar part can be empty and then takes over the start bytes of
  // the part after it, which must be filled in already.
  for (std::size_t i = n; i-- > 0;) {
    auto& f = first_[i];
    for (int c = 0; c < 256; ++c) {
      const auto b = static_cast<unsigned char>(c);
      switch (parts_[i].kind) {
        case Kind::kLiteral:
          f[c] = b == static_cast<unsigned char>(parts_[i].text[0]);
          break;
        case Kind::kSpacePlus:
          f[c] = base::IsSpace(b);
          break;
        case Kind::kSpaceStar:
          f[c] = base::IsSpace(b) || first_[i + 1][c];
          break;
        case Kind::kDigits:
        case Kind::kDigitsPlus:
          f[c] = base::IsDigit(b);
          break;
        case Kind::kWordPlus:
          f[c] = isWord(b);
          break;
        case Kind::kLazyAny:
          f[c] = b != '\n';
          break;
      }
    }
  }
  // Where a single byte can start a part, such as '*' for "***", a lazy run before it can jump
  // ahead with memchr instead of testing byte by byte.
  firstByte_.assign(n + 1, -1);
  for (std::size_t i = 0; i <= n; ++i) {
    if (std::count(first_[i].begin(), first_[i].end(), true) == 1) {
      firstByte_[i] =
          static_cast<int>(std::find(first_[i].begin(), first_[i].end(), true) - first_[i].begin());
    }
  }
}

bool Velmora24LineMatcher::Match(std::string_view line, Groups& groups) {
  line_ = line;
  groups_ = &groups;
  const void* nl = std::memchr(line.data(), '\n', line.size());
  newline_ = nl ? static_cast<const char*>(nl) - line.data() : line.size();
  // One bit for each part and position, with the end of the line counted as a position. With 66
  // parts and a line of 200 bytes that is 66 * 201 = 13266 bits, or 208 words.
  const std::size_t bits = parts_.size() * (line.size() + 1);
  const std::size_t words = bits / 64 + 1;
  if (failed_.size() < words) failed_.resize(words);
  // Bits left from an earlier line would reject valid positions in this one. The buffer only
  // grows, so just the words this line uses are cleared.
  std::fill_n(failed_.begin(), words, 0);
  if (!match(0, 0)) return false;
  // The + 1 takes in the quote that closes the pattern after group 22.
  groups[0] = line.substr(0, groups[kGroups].data() + groups[kGroups].size() + 1 - line.data());
  return true;
}

// Tries the rest of the pattern after part ends at `to`, having started at `from`; records
// the part's group on success.
bool Velmora24LineMatcher::tryNext(std::size_t part, std::size_t from, std::size_t to) {
  // Groups are filled while the recursion returns from a full match, last group first, so a line
  // that does not match leaves the caller's groups untouched.
  if (!match(part + 1, to)) return false;
  if (const int g = parts_[part].group) (*groups_)[g] = line_.substr(from, to - from);
  return true;
}

bool Velmora24LineMatcher::match(std::size_t part, std::size_t pos) {
  if (part == parts_.size()) return true;
  const std::size_t n = line_.size();
  const std::size_t bit = part * (n + 1) + pos;
  // Whether the rest matches depends only on part and pos, not on how the earlier parts were
  // split, so one failure holds for the whole line.
  if (failed_[bit / 64] >> (bit % 64) & 1) return false;

  const Part& p = parts_[part];
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(line_[i]); };
  // Greedy repetition: the longest run first, then shorter ones down to min.
  const auto greedy = [&](auto&& in, std::size_t min) {
    std::size_t end = pos;
    while (end < n && in(at(end))) ++end;
    for (std::size_t to = end; to >= pos + min; --to) {
      // At the end of the line there is no byte to test, so the next part decides for itself.
      if ((to == n || first_[part + 1][at(to)]) && tryNext(part, pos, to)) return true;
      // to is unsigned: with pos and min both 0, another decrement would wrap around and the loop
      // would go on.
      if (to == 0) break;
    }
    return false;
  };

  bool ok = false;
  switch (p.kind) {
    case Kind::kLiteral:
      ok = line_.substr(pos).starts_with(p.text) && match(part + 1, pos + p.text.size());
      break;
    case Kind::kSpacePlus:
      ok = greedy(base::IsSpace, 1);
      break;
    case Kind::kSpaceStar:
      ok = greedy(base::IsSpace, 0);
      break;
    case Kind::kDigits: {
      const std::size_t to = pos + static_cast<std::size_t>(p.count);
      ok = to <= n && std::all_of(line_.begin() + pos, line_.begin() + to, base::IsDigit) &&
           tryNext(part, pos, to);
      break;
    }
    case Kind::kDigitsPlus:
      ok = greedy(base::IsDigit, 1);
      break;
    case Kind::kWordPlus:
      ok = greedy(isWord, 1);
      break;
    case Kind::kLazyAny: {
      // One byte at least, then the shortest run after which the rest matches; the run
      // cannot cross a line feed.
      std::size_t limit = newline_;
      // A \s+ part may already have crossed the first line feed, so the limit becomes the next one
      // after pos. When pos is on a line feed, limit equals pos and the loop never runs, as the
      // run needs one byte.
      if (pos > newline_) {
        const void* nl = std::memchr(line_.data() + pos, '\n', n - pos);
        limit = nl ? static_cast<const char*>(nl) - line_.data() : n;
      }
      const int next = firstByte_[part + 1];
      for (std::size_t to = pos + 1; to <= limit;) {
        if (next >= 0) {
          // For "ab*c***d" with "***" next, the search from 1 stops at 2, where the literal fails,
          // then from 3 it stops at 4, and the run is "ab*c" if the rest matches too.
          const void* hit = std::memchr(line_.data() + to, next, n - to);
          if (!hit) break;
          to = static_cast<const char*>(hit) - line_.data();
          if (to > limit) break;
        } else if (to < n && !first_[part + 1][at(to)]) {
          ++to;
          continue;
        }
        if (tryNext(part, pos, to)) {
          ok = true;
          break;
        }
        ++to;
      }
      break;
    }
  }
  if (!ok) failed_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  return ok;
}

}  // namespace kiv::processor
