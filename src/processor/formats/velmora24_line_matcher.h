#pragma once
// Velmora24LineMatcher: matches a line against the shop's line pattern
// (Velmora24LineParser::kPattern) and yields its 22 groups, exactly as RE2 does with that
// pattern when every byte is one character (Latin-1 mode: "." is any byte but a line feed,
// "\s" [\t\n\f\r ], "\d" [0-9], "\w" [0-9A-Za-z_]), with RE2's leftmost-first choice among lazy
// and greedy repetitions. Written out by hand because the general engine is the slowest step of
// the shop replay; a differential test holds it to RE2.
//
// It backtracks over the pattern's parts in priority order and remembers (part, position)
// pairs that cannot lead to a match, so a line costs at most parts x length steps per
// position tried. It keeps that memory between calls: one object per thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::processor {

class Velmora24LineMatcher {
 public:
  static constexpr int kGroups = 22;
  // groups[i] is group i (1 to 22); groups[0] the whole match.
  using Groups = std::array<std::string_view, kGroups + 1>;

  Velmora24LineMatcher();

  // Whether the line matches (from its start); on a match the groups are views into line.
  bool Match(std::string_view line, Groups& groups);

  enum class Kind : std::uint8_t {
    kLiteral,     // the bytes of text
    kSpacePlus,   // \s+ (greedy)
    kSpaceStar,   // \s* (greedy)
    kDigits,      // exactly count digits
    kDigitsPlus,  // \d+ (greedy)
    kWordPlus,    // \w+ (greedy)
    kLazyAny,     // .+? (lazy)
  };
  struct Part {
    Kind kind;
    std::string text;  // kLiteral
    int count = 0;     // kDigits
    int group = 0;     // the capturing group it fills, 0 for none
  };

 private:
  bool match(std::size_t part, std::size_t pos);
  bool tryNext(std::size_t part, std::size_t from, std::size_t to);

  std::vector<Part> parts_;
  // Bytes with which part i (and what may follow it when it can be empty) can start.
  std::vector<std::array<bool, 256>> first_;
  // The one byte part i must start with, or -1.
  std::vector<int> firstByte_;

  // State of the line in hand.
  std::string_view line_;
  std::size_t newline_ = 0;  // position of the first line feed, or the length
  Groups* groups_ = nullptr;
  std::vector<std::uint64_t> failed_;  // bit (part * (length + 1) + pos): no match from there
};

}  // namespace kiv::processor
