/*
 * Converts text to booleans and 64-bit integers, with numberError giving failures one message
 * format. ParseIntText strips sign and base prefix, accumulates an unsigned magnitude digit by
 * digit, and applies the sign last. Underscores are skipped on the way and their placement is
 * checked afterwards on the full text. Bad syntax takes precedence over a value out of range.
 */
#include "config/scalar_text.h"

#include <fmt/format.h>

#include "base/format.h"

namespace kiv::config {
namespace {

std::unexpected<base::Error> numberError(std::string_view function, std::string_view text,
                                         std::string_view reason) {
  return base::Fail(fmt::format("strconv.{}: parsing {}: {}", function, base::Quote(text), reason));
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

// Underscores only between digits (a base prefix counts as a digit), never at the end.
bool underscoresOk(std::string_view s) {
  // Holds the kind of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. "1__2" fails because its second underscore
  // follows '_', not '0'.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::expected<bool, base::Error> ParseBoolText(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return numberError("ParseBool", text, "invalid syntax");
}

std::expected<std::int64_t, base::Error> ParseIntText(std::string_view text) {
  constexpr std::string_view kFunction = "ParseInt";
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return numberError(kFunction, text, "invalid syntax");

  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      // A lone "0" leaves s empty here, so the loop is skipped and the result is 0; "010" gives 8
      // and "08" is invalid.
      base = 8;
      s.remove_prefix(1);
    }
  }

  // Magnitudes up to 2^63 are accepted here; the sign decides below whether it fits.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  bool sawUnderscore = false;
  bool outOfRange = false;
  for (const char c : s) {
    if (c == '_') {
      sawUnderscore = true;
      continue;
    }
    const int d = digitValue(c);
    if (d >= static_cast<int>(base)) return numberError(kFunction, text, "invalid syntax");
    // Scanning goes on after overflow so that a later bad digit is still reported as invalid
    // syntax.
    if (outOfRange) continue;
    // Tests before multiplying, so the uint64 cannot wrap. With base 10 and magnitude
    // 922337203685477580, a digit 8 reaches exactly 2^63 and passes, while 9 is out of range.
    if (magnitude > (kLimit - static_cast<std::uint64_t>(d)) / base) {
      outOfRange = true;
      continue;
    }
    magnitude = magnitude * base + static_cast<std::uint64_t>(d);
  }
  if (sawUnderscore && !underscoresOk(text)) {
    return numberError(kFunction, text, "invalid syntax");
  }
  if (outOfRange || (!negative && magnitude == kLimit)) {
    return numberError(kFunction, text, "value out of range");
  }
  // Unsigned negation maps 2^63 onto itself, and the cast makes it the int64 minimum, which has no
  // positive int64 counterpart.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace kiv::config
