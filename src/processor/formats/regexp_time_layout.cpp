#include "processor/formats/regexp_time_layout.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "processor/formats/access_log_time.h"
#include "processor/formats/time_parse_errors.h"

namespace kiv::processor {
namespace {

enum class Elem {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kOffset,  // numeric zone offset; see Offset
  kFrac0,
  kFrac9,
};

// Shapes of the numeric zone offset elements.
struct Offset {
  bool zAllowed = false;  // the Z forms: "Z" means UTC
  bool colon = false;     // -07:00, -07:00:00
  int parts = 2;          // 1: -07, 2: -0700, 3: -070000
};

struct Chunk {
  std::string_view prefix;  // literal text before the element
  Elem elem = Elem::kNone;
  std::string_view text;  // the element as written in the layout
  Offset offset;
  int fracDigits = 0;
  std::string_view suffix;  // the layout after the element
};

constexpr std::array<std::string_view, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool isDigit(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// The chunk whose element is the n bytes of layout at i.
Chunk chunkAt(std::string_view layout, std::size_t i, std::size_t n, Elem e) {
  Chunk c;
  c.prefix = layout.substr(0, i);
  c.elem = e;
  c.text = layout.substr(i, n);
  c.suffix = layout.substr(i + n);
  return c;
}

// A zone offset at layout[i], which is '-' or 'Z' ("-0700", "Z07:00"): the longest form that
// fits.
std::optional<Chunk> offsetAt(std::string_view layout, std::size_t i) {
  struct Form {
    std::string_view text;
    Offset offset;
  };
  const bool z = layout[i] == 'Z';
  const std::array<Form, 5> forms = {{{"070000", {z, false, 3}},
                                      {"07:00:00", {z, true, 3}},
                                      {"0700", {z, false, 2}},
                                      {"07:00", {z, true, 2}},
                                      {"07", {z, false, 1}}}};
  const std::string_view after = layout.substr(i + 1);
  for (const Form& f : forms) {
    if (after.starts_with(f.text)) {
      Chunk c = chunkAt(layout, i, 1 + f.text.size(), Elem::kOffset);
      c.offset = f.offset;
      return c;
    }
  }
  return std::nullopt;
}

// A fraction at layout[i], which is '.' or ',': a run of 0s or of 9s that no other digit
// follows.
std::optional<Chunk> fractionAt(std::string_view layout, std::size_t i) {
  if (i + 1 >= layout.size() || (layout[i + 1] != '0' && layout[i + 1] != '9')) {
    return std::nullopt;
  }
  const char ch = layout[i + 1];
  std::size_t j = i + 1;
  while (j < layout.size() && layout[j] == ch) ++j;
  if (isDigit(layout, j)) return std::nullopt;
  Chunk c = chunkAt(layout, i, j - i, ch == '0' ? Elem::kFrac0 : Elem::kFrac9);
  c.fracDigits = static_cast<int>(j - i - 1);
  return c;
}

// The element that starts at layout[i], if one does.
std::optional<Chunk> elementAt(std::string_view layout, std::size_t i) {
  const std::string_view rest = layout.substr(i);
  const auto found = [&](std::size_t n, Elem e) { return chunkAt(layout, i, n, e); };
  switch (layout[i]) {
    case 'J':
      if (rest.starts_with("January")) return found(7, Elem::kLongMonth);
      if (rest.starts_with("Jan")) return found(3, Elem::kMonth);
      break;
    case 'M':
      if (rest.starts_with("Monday")) return found(6, Elem::kLongWeekDay);
      if (rest.starts_with("Mon")) return found(3, Elem::kWeekDay);
      if (rest.starts_with("MST")) return found(3, Elem::kTZ);
      break;
    case '0': {
      static constexpr std::array<Elem, 6> kZero = {Elem::kZeroMonth,  Elem::kZeroDay,
                                                    Elem::kZeroHour12, Elem::kZeroMinute,
                                                    Elem::kZeroSecond, Elem::kYear};
      if (rest.size() > 1 && rest[1] >= '1' && rest[1] <= '6') {
        return found(2, kZero[static_cast<std::size_t>(rest[1] - '1')]);
      }
      break;
    }
    case '1':
      if (rest.starts_with("15")) return found(2, Elem::kHour);
      return found(1, Elem::kNumMonth);
    case '2':
      if (rest.starts_with("2006")) return found(4, Elem::kLongYear);
      return found(1, Elem::kDay);
    case '_':
      if (rest.starts_with("_2") && !rest.starts_with("_2006")) return found(2, Elem::kUnderDay);
      break;
    case '3':
      return found(1, Elem::kHour12);
    case '4':
      return found(1, Elem::kMinute);
    case '5':
      return found(1, Elem::kSecond);
    case 'P':
      if (rest.starts_with("PM")) return found(2, Elem::kPM);
      break;
    case 'p':
      if (rest.starts_with("pm")) return found(2, Elem::kpm);
      break;
    case '-':
    case 'Z':
      return offsetAt(layout, i);
    case '.':
    case ',':
      return fractionAt(layout, i);
    default:
      break;
  }
  return std::nullopt;
}

// The next element of layout and the literal text before it.
Chunk nextChunk(std::string_view layout) {
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (std::optional<Chunk> c = elementAt(layout, i)) return *c;
  }
  Chunk rest;
  rest.prefix = layout;
  return rest;
}

// Literal layout text: a blank takes any run of blanks of the value.
bool skip(std::string_view& value, std::string_view prefix) {
  auto cutSpace = [](std::string_view& s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  };
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      cutSpace(prefix);
      cutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// One or two digits (exactly two when fixed).
bool getNum(std::string_view& s, bool fixed, int& out) {
  if (!isDigit(s, 0)) return false;
  if (!isDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool digits(std::string_view s, int& out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

template <std::size_t N>
bool lookup(const std::array<std::string_view, N>& names, std::string_view& value, int& index) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < N; ++i) {
    const std::string_view name = names[i];
    if (value.size() < name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) same = lower(value[k]) == lower(name[k]);
    if (same) {
      index = static_cast<int>(i);
      value.remove_prefix(name.size());
      return true;
    }
  }
  return false;
}

// "." or "," and digits: the fraction of a second in nanoseconds (digits past the ninth are
// dropped).
bool fraction(std::string_view& value, std::size_t n, int& nanos) {
  if (n < 2 || value.size() < n || (value[0] != '.' && value[0] != ',')) return false;
  std::string_view d = value.substr(1, std::min<std::size_t>(n - 1, 9));
  int v = 0;
  if (!digits(d, v)) return false;
  for (std::size_t k = 1; k < n; ++k) {
    if (!isDigit(value, k)) return false;
  }
  for (std::size_t k = d.size(); k < 9; ++k) v *= 10;
  nanos = v;
  value.remove_prefix(n);
  return true;
}

// Whether value starts with a fraction of a second: "." or "," and a digit.
bool startsWithFraction(std::string_view value) {
  return value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigit(value, 1);
}

// The fraction value starts with, with all of its digits.
bool readFraction(std::string_view& value, int& nanos) {
  std::size_t n = 2;
  while (isDigit(value, n)) ++n;
  return fraction(value, n, nanos);
}

// What the elements read so far say. Month and day stay -1 until read; unread, they are 1.
struct TimeFields {
  int year = 0, month = -1, day = -1, hour = 0, minute = 0, second = 0, nanos = 0;
  int offsetSeconds = 0;
  bool pm = false, am = false;
};

// How reading one element went: ok is false when the value does not start with the element;
// range names the field whose value is out of range, if one is.
struct ElementRead {
  bool ok = true;
  std::string_view range;
};

// A year of n digits; two digits stand for 1969 to 2068.
bool readYear(std::string_view& value, std::size_t n, int& year) {
  if (value.size() < n || !digits(value.substr(0, n), year)) return false;
  if (n == 2) year += year >= 69 ? 1900 : 2000;
  value.remove_prefix(n);
  return true;
}

// One or two digits (exactly two when fixed) for the field name, whose values run from lo to hi.
ElementRead readRanged(std::string_view& value, bool fixed, int& out, int lo, int hi,
                       std::string_view name) {
  if (!getNum(value, fixed, out)) return {false, {}};
  if (out < lo || out > hi) return {true, name};
  return {};
}

// The seconds, and a fraction after them even when the layout, whose rest is after, shows none.
ElementRead readSecond(std::string_view& value, bool fixed, std::string_view after, TimeFields& f) {
  const ElementRead got = readRanged(value, fixed, f.second, 0, 59, "second");
  if (!got.ok || !got.range.empty() || !startsWithFraction(value)) return got;
  const Elem next = nextChunk(after).elem;
  if (next == Elem::kFrac0 || next == Elem::kFrac9) return got;
  return {readFraction(value, f.nanos), {}};
}

// "PM" or "AM" (in lower case unless upper).
bool readAmPm(std::string_view& value, bool upper, TimeFields& f) {
  const std::string_view p = value.substr(0, 2);
  f.pm = p == (upper ? "PM" : "pm");
  f.am = p == (upper ? "AM" : "am");
  if (!f.pm && !f.am) return false;
  value.remove_prefix(2);
  return true;
}

// A zone name: UTC, GMT, or any other three to five capitals, which count as UTC.
bool readZoneName(std::string_view& value) {
  if (value.starts_with("UTC") || value.starts_with("GMT")) {
    value.remove_prefix(3);
    return true;
  }
  std::size_t n = 0;
  while (n < value.size() && value[n] >= 'A' && value[n] <= 'Z') ++n;
  if (n < 3 || n > 5) return false;
  value.remove_prefix(n);
  return true;
}

// A numeric zone offset of the given form, or "Z" where the form takes it, in seconds east of
// UTC.
ElementRead readOffset(std::string_view& value, const Offset& o, int& offsetSeconds) {
  if (o.zAllowed && !value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
    offsetSeconds = 0;
    return {};
  }
  const std::size_t len = 1 + 2 * static_cast<std::size_t>(o.parts) +
                          (o.colon ? static_cast<std::size_t>(o.parts - 1) : 0);
  if (value.size() < len || (value[0] != '+' && value[0] != '-')) return {false, {}};
  int part[3] = {0, 0, 0};
  for (int k = 0; k < o.parts; ++k) {
    const std::size_t at = 1 + static_cast<std::size_t>(k) * (o.colon ? 3 : 2);
    if (o.colon && k > 0 && value[at - 1] != ':') return {false, {}};
    if (!digits(value.substr(at, 2), part[k])) return {false, {}};
  }
  ElementRead got;
  if (part[0] > 24) got.range = "time zone offset hour";
  if (part[1] > 60) got.range = "time zone offset minute";
  if (part[2] > 60) got.range = "time zone offset second";
  offsetSeconds = (part[0] * 60 + part[1]) * 60 + part[2];
  if (value[0] == '-') offsetSeconds = -offsetSeconds;
  value.remove_prefix(len);
  return got;
}

// Reads the element of c from the start of value into f.
ElementRead readElement(const Chunk& c, std::string_view& value, TimeFields& f) {
  switch (c.elem) {
    case Elem::kYear:
      return {readYear(value, 2, f.year), {}};
    case Elem::kLongYear:
      return {readYear(value, 4, f.year), {}};
    case Elem::kMonth:
    case Elem::kLongMonth: {
      const bool ok = lookup(c.elem == Elem::kMonth ? kMonths : kLongMonths, value, f.month);
      if (ok) ++f.month;
      return {ok, {}};
    }
    case Elem::kNumMonth:
    case Elem::kZeroMonth:
      return readRanged(value, c.elem == Elem::kZeroMonth, f.month, 1, 12, "month");
    case Elem::kWeekDay:
    case Elem::kLongWeekDay: {
      int ignored = 0;
      return {lookup(c.elem == Elem::kWeekDay ? kDays : kLongDays, value, ignored), {}};
    }
    case Elem::kDay:
    case Elem::kUnderDay:
    case Elem::kZeroDay:
      if (c.elem == Elem::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
      return {getNum(value, c.elem == Elem::kZeroDay, f.day), {}};
    case Elem::kHour:
      return readRanged(value, false, f.hour, 0, 23, "hour");
    case Elem::kHour12:
    case Elem::kZeroHour12:
      return readRanged(value, c.elem == Elem::kZeroHour12, f.hour, 0, 12, "hour");
    case Elem::kMinute:
    case Elem::kZeroMinute:
      return readRanged(value, c.elem == Elem::kZeroMinute, f.minute, 0, 59, "minute");
    case Elem::kSecond:
    case Elem::kZeroSecond:
      return readSecond(value, c.elem == Elem::kZeroSecond, c.suffix, f);
    case Elem::kPM:
    case Elem::kpm:
      return {readAmPm(value, c.elem == Elem::kPM, f), {}};
    case Elem::kTZ:
      return {readZoneName(value), {}};
    case Elem::kOffset:
      return readOffset(value, c.offset, f.offsetSeconds);
    case Elem::kFrac0:
      return {fraction(value, 1 + static_cast<std::size_t>(c.fracDigits), f.nanos), {}};
    case Elem::kFrac9:
      return {!startsWithFraction(value) || readFraction(value, f.nanos), {}};
    case Elem::kNone:
      break;
  }
  return {};
}

// The time that the fields read from value stand for.
std::expected<TimeNs, base::Error> toTime(TimeFields f, std::string_view value) {
  if (f.pm && f.hour < 12) f.hour += 12;
  if (f.am && f.hour == 12) f.hour = 0;
  if (f.month < 0) f.month = 1;
  if (f.day < 0) f.day = 1;
  if (f.day < 1 || f.day > DaysInMonth(f.month, f.year)) return TimeOutOfRange(value, "day");

  using namespace std::chrono;
  const sys_days date{std::chrono::year(f.year) /
                      std::chrono::month(static_cast<unsigned>(f.month)) /
                      std::chrono::day(static_cast<unsigned>(f.day))};
  const std::int64_t secs = date.time_since_epoch().count() * 86400LL + f.hour * 3600LL +
                            f.minute * 60LL + f.second - f.offsetSeconds;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (secs > (kMax - f.nanos) / 1'000'000'000 || secs < kMin / 1'000'000'000 + 1) {
    return TimeOutsideNanoseconds(value);
  }
  return TimeNs(nanoseconds(secs * 1'000'000'000 + f.nanos));
}

}  // namespace

std::expected<TimeNs, base::Error> ParseTimeLayout(std::string_view layout,
                                                   std::string_view value) {
  const std::string_view fullLayout = layout;
  const std::string_view fullValue = value;

  TimeFields fields;
  for (;;) {
    const Chunk c = nextChunk(layout);
    if (!skip(value, c.prefix)) return CannotParseTime(fullValue, fullLayout, value, c.prefix);
    if (c.elem == Elem::kNone) break;
    layout = c.suffix;
    const std::string_view hold = value;
    const ElementRead got = readElement(c, value, fields);
    if (!got.range.empty()) return TimeOutOfRange(fullValue, got.range);
    if (!got.ok) return CannotParseTime(fullValue, fullLayout, hold, c.text);
  }
  if (!value.empty()) return TimeExtraText(fullValue, value);
  return toTime(fields, fullValue);
}

}  // namespace kiv::processor
