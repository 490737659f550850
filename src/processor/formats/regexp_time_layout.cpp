#include "processor/formats/regexp_time_layout.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>

#include "base/format.h"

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

// The next element of layout and the literal text before it.
Chunk nextChunk(std::string_view layout) {
  auto found = [&](std::size_t i, std::size_t n, Elem e) {
    Chunk c;
    c.prefix = layout.substr(0, i);
    c.elem = e;
    c.text = layout.substr(i, n);
    c.suffix = layout.substr(i + n);
    return c;
  };
  auto at = [&](std::size_t i, std::string_view s) { return layout.substr(i).starts_with(s); };
  for (std::size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "January")) return found(i, 7, Elem::kLongMonth);
        if (at(i, "Jan")) return found(i, 3, Elem::kMonth);
        break;
      case 'M':
        if (at(i, "Monday")) return found(i, 6, Elem::kLongWeekDay);
        if (at(i, "Mon")) return found(i, 3, Elem::kWeekDay);
        if (at(i, "MST")) return found(i, 3, Elem::kTZ);
        break;
      case '0': {
        static constexpr std::array<Elem, 6> kZero = {Elem::kZeroMonth,  Elem::kZeroDay,
                                                      Elem::kZeroHour12, Elem::kZeroMinute,
                                                      Elem::kZeroSecond, Elem::kYear};
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          return found(i, 2, kZero[static_cast<std::size_t>(layout[i + 1] - '1')]);
        }
        break;
      }
      case '1':
        if (at(i, "15")) return found(i, 2, Elem::kHour);
        return found(i, 1, Elem::kNumMonth);
      case '2':
        if (at(i, "2006")) return found(i, 4, Elem::kLongYear);
        return found(i, 1, Elem::kDay);
      case '_':
        if (at(i, "_2") && !at(i, "_2006")) return found(i, 2, Elem::kUnderDay);
        break;
      case '3':
        return found(i, 1, Elem::kHour12);
      case '4':
        return found(i, 1, Elem::kMinute);
      case '5':
        return found(i, 1, Elem::kSecond);
      case 'P':
        if (at(i, "PM")) return found(i, 2, Elem::kPM);
        break;
      case 'p':
        if (at(i, "pm")) return found(i, 2, Elem::kpm);
        break;
      case '-':
      case 'Z': {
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
        for (const Form& f : forms) {
          if (at(i + 1, f.text)) {
            Chunk c = found(i, 1 + f.text.size(), Elem::kOffset);
            c.offset = f.offset;
            return c;
          }
        }
        break;
      }
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          if (!isDigit(layout, j)) {
            Chunk c = found(i, j - i, ch == '0' ? Elem::kFrac0 : Elem::kFrac9);
            c.fracDigits = static_cast<int>(j - i - 1);
            return c;
          }
        }
        break;
      default:
        break;
    }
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

bool leapYear(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int year) {
  static constexpr std::array<int, 12> kDaysIn = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDaysIn[static_cast<std::size_t>(month - 1)];
}

}  // namespace

std::expected<TimeNs, base::Error> ParseTimeLayout(std::string_view layout,
                                                   std::string_view value) {
  const std::string_view fullLayout = layout;
  const std::string_view fullValue = value;
  auto cannotParse = [&](std::string_view rest, std::string_view elem) {
    return base::Fail(fmt::format("parsing time {} as {}: cannot parse {} as {}",
                                  base::Quote(fullValue), base::Quote(fullLayout),
                                  base::Quote(rest), base::Quote(elem)));
  };
  auto outOfRange = [&](std::string_view what) {
    return base::Fail(
        fmt::format("parsing time {}: {} out of range", base::Quote(fullValue), what));
  };

  int year = 0, month = -1, day = -1, hour = 0, minute = 0, second = 0, nanos = 0;
  int offsetSeconds = 0;
  bool pm = false, am = false;
  for (;;) {
    const Chunk c = nextChunk(layout);
    if (!skip(value, c.prefix)) return cannotParse(value, c.prefix);
    if (c.elem == Elem::kNone) {
      if (!value.empty()) {
        return base::Fail(fmt::format("parsing time {}: extra text: {}", base::Quote(fullValue),
                                      base::Quote(value)));
      }
      break;
    }
    layout = c.suffix;
    const std::string_view hold = value;
    bool ok = true;
    std::string_view range;
    switch (c.elem) {
      case Elem::kYear:
        ok = value.size() >= 2 && digits(value.substr(0, 2), year);
        if (ok) {
          year += year >= 69 ? 1900 : 2000;
          value.remove_prefix(2);
        }
        break;
      case Elem::kLongYear:
        ok = value.size() >= 4 && digits(value.substr(0, 4), year);
        if (ok) value.remove_prefix(4);
        break;
      case Elem::kMonth:
      case Elem::kLongMonth:
        ok = c.elem == Elem::kMonth ? lookup(kMonths, value, month)
                                    : lookup(kLongMonths, value, month);
        ++month;
        break;
      case Elem::kNumMonth:
      case Elem::kZeroMonth:
        ok = getNum(value, c.elem == Elem::kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range = "month";
        break;
      case Elem::kWeekDay:
      case Elem::kLongWeekDay: {
        int ignored = 0;
        ok = c.elem == Elem::kWeekDay ? lookup(kDays, value, ignored)
                                      : lookup(kLongDays, value, ignored);
        break;
      }
      case Elem::kDay:
      case Elem::kUnderDay:
      case Elem::kZeroDay:
        if (c.elem == Elem::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = getNum(value, c.elem == Elem::kZeroDay, day);
        break;
      case Elem::kHour:
        ok = getNum(value, false, hour);
        if (ok && hour >= 24) range = "hour";
        break;
      case Elem::kHour12:
      case Elem::kZeroHour12:
        ok = getNum(value, c.elem == Elem::kZeroHour12, hour);
        if (ok && hour > 12) range = "hour";
        break;
      case Elem::kMinute:
      case Elem::kZeroMinute:
        ok = getNum(value, c.elem == Elem::kZeroMinute, minute);
        if (ok && minute >= 60) range = "minute";
        break;
      case Elem::kSecond:
      case Elem::kZeroSecond: {
        ok = getNum(value, c.elem == Elem::kZeroSecond, second);
        if (ok && second >= 60) {
          range = "second";
          break;
        }
        // A fraction after the seconds is read even when the layout does not show one.
        const Elem next = nextChunk(layout).elem;
        if (ok && value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigit(value, 1) &&
            next != Elem::kFrac0 && next != Elem::kFrac9) {
          std::size_t n = 2;
          while (isDigit(value, n)) ++n;
          ok = fraction(value, n, nanos);
        }
        break;
      }
      case Elem::kPM:
      case Elem::kpm: {
        const std::string_view p = value.substr(0, 2);
        const bool upper = c.elem == Elem::kPM;
        pm = p == (upper ? "PM" : "pm");
        am = p == (upper ? "AM" : "am");
        ok = value.size() >= 2 && (pm || am);
        if (ok) value.remove_prefix(2);
        break;
      }
      case Elem::kTZ:
        if (value.starts_with("UTC") || value.starts_with("GMT")) {
          value.remove_prefix(3);
        } else {
          std::size_t n = 0;
          while (n < value.size() && value[n] >= 'A' && value[n] <= 'Z') ++n;
          ok = n >= 3 && n <= 5;
          if (ok) value.remove_prefix(n);
        }
        break;
      case Elem::kOffset: {
        if (c.offset.zAllowed && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          offsetSeconds = 0;
          break;
        }
        const Offset o = c.offset;
        const std::size_t len = 1 + 2 * static_cast<std::size_t>(o.parts) +
                                (o.colon ? static_cast<std::size_t>(o.parts - 1) : 0);
        ok = value.size() >= len && (value[0] == '+' || value[0] == '-');
        int part[3] = {0, 0, 0};
        for (int k = 0; ok && k < o.parts; ++k) {
          const std::size_t at = 1 + static_cast<std::size_t>(k) * (o.colon ? 3 : 2);
          if (o.colon && k > 0 && value[at - 1] != ':') ok = false;
          if (ok) ok = digits(value.substr(at, 2), part[k]);
        }
        if (!ok) break;
        if (part[0] > 24) range = "time zone offset hour";
        if (part[1] > 60) range = "time zone offset minute";
        if (part[2] > 60) range = "time zone offset second";
        offsetSeconds = (part[0] * 60 + part[1]) * 60 + part[2];
        if (value[0] == '-') offsetSeconds = -offsetSeconds;
        value.remove_prefix(len);
        break;
      }
      case Elem::kFrac0:
        ok = fraction(value, 1 + static_cast<std::size_t>(c.fracDigits), nanos);
        break;
      case Elem::kFrac9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !isDigit(value, 1)) break;
        std::size_t n = 1;
        while (isDigit(value, n)) ++n;
        ok = fraction(value, n, nanos);
        break;
      }
      case Elem::kNone:
        break;
    }
    if (!range.empty()) return outOfRange(range);
    if (!ok) return cannotParse(hold, c.text);
  }

  if (pm && hour < 12) hour += 12;
  if (am && hour == 12) hour = 0;
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  if (day < 1 || day > daysIn(month, year)) return outOfRange("day");

  using namespace std::chrono;
  const sys_days date{std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(month)) /
                      std::chrono::day(static_cast<unsigned>(day))};
  const std::int64_t secs = date.time_since_epoch().count() * 86400LL + hour * 3600LL +
                            minute * 60LL + second - offsetSeconds;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (secs > (kMax - nanos) / 1'000'000'000 || secs < kMin / 1'000'000'000 + 1) {
    return base::Fail(fmt::format(
        "parsing time {}: outside the range of nanoseconds since 1970 (years 1678 to 2262)",
        base::Quote(fullValue)));
  }
  return TimeNs(nanoseconds(secs * 1'000'000'000 + nanos));
}

}  // namespace kiv::processor
