#include "base/duration.h"

#include <array>
#include <cstdint>

#include "base/ascii.h"

namespace kiv::base {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
// The magnitude of the most negative duration; positive results must stay below it.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

// Quoting of the duration messages: printable ASCII kept (with \" and \\ escaped), every byte
// of anything else written as \xhh, so a message never carries raw control bytes.
std::string quoteForMessage(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

std::unexpected<Error> invalid(std::string_view orig) {
  return Fail("time: invalid duration " + quoteForMessage(orig));
}

// Consumes leading digits into x; false when the number does not fit.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  std::size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; digits past the precision of 63 bits are skipped.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  std::size_t i = 0;
  bool overflow = false;
  x = 0;
  scale = 1;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t unitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  // Both the micro sign (U+00B5) and the Greek mu (U+03BC) are written for microseconds.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

// Writes the fraction v / 10^prec before position w, without trailing zeros (and without the
// point when the fraction is zero); returns the integer part.
std::uint64_t formatFraction(char* buf, std::size_t& w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void formatInt(char* buf, std::size_t& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::expected<Duration, Error> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid(orig);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid(orig);

    std::uint64_t whole = 0;
    const std::size_t before = s.size();
    if (!leadingInt(s, whole)) return invalid(orig);
    const bool hasWhole = before != s.size();

    std::uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t atPoint = s.size();
      leadingFraction(s, fraction, scale);
      hasFraction = atPoint != s.size();
    }
    if (!hasWhole && !hasFraction) return invalid(orig);

    std::size_t unitLen = 0;
    while (unitLen < s.size() && s[unitLen] != '.' && !IsDigit(s[unitLen])) ++unitLen;
    if (unitLen == 0) return Fail("time: missing unit in duration " + quoteForMessage(orig));
    const std::string_view unitText = s.substr(0, unitLen);
    s.remove_prefix(unitLen);
    const std::uint64_t unit = unitValue(unitText);
    if (unit == 0) {
      return Fail("time: unknown unit " + quoteForMessage(unitText) + " in duration " +
                  quoteForMessage(orig));
    }

    if (whole > kLimit / unit) return invalid(orig);
    whole *= unit;
    if (fraction > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (whole > kLimit) return invalid(orig);
    }
    total += whole;
    if (total > kLimit) return invalid(orig);
  }
  if (negative) return Duration{static_cast<std::int64_t>(-total)};
  if (total > kLimit - 1) return invalid(orig);
  return Duration{static_cast<std::int64_t>(total)};
}

std::string FormatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  std::array<char, 32> buf{};
  std::size_t w = buf.size();
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) u = -u;

  if (u < kSecond) {
    // Below one second the unit shrinks instead, as in 1.2ms.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf.data() + w, buf.size() - w);
    }
    if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5, the micro sign, in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = formatFraction(buf.data(), w, u, prec);
    formatInt(buf.data(), w, u);
  } else {
    buf[--w] = 's';
    u = formatFraction(buf.data(), w, u, 9);
    formatInt(buf.data(), w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      formatInt(buf.data(), w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        formatInt(buf.data(), w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace kiv::base
