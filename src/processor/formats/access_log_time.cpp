/*
 * Turns an access-log time into UTC nanoseconds by consuming the text from the left. The take
 * helpers remove one element from the front of a shared view and leave it untouched when they
 * fail, so an error can quote what was still to be read. ParseAccessLogTime checks the fields as
 * they come, then counts the days with daysFromCivil, subtracts the zone offset and scales the
 * seconds.
 */
#include "processor/formats/access_log_time.h"

#include <array>

#include "base/ascii.h"
#include "processor/formats/time_parse_errors.h"

namespace kiv::processor {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Takes exactly n digits from the front of rest.
bool takeDigits(std::string_view& rest, std::size_t n, int& out) {
  if (rest.size() < n) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!base::IsDigit(rest[i])) return false;
    v = v * 10 + (rest[i] - '0');
  }
  // Stored only once all n digits have passed: the one-digit retry for the hour relies on a failed
  // call changing nothing.
  out = v;
  rest.remove_prefix(n);
  return true;
}

bool takeChar(std::string_view& rest, char c) {
  if (rest.empty() || rest.front() != c) return false;
  rest.remove_prefix(1);
  return true;
}

bool takeMonth(std::string_view& rest, int& month) {
  if (rest.size() < 3) return false;
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    const auto name = kMonths[m];
    if (lower(rest[0]) == name[0] && lower(rest[1]) == name[1] && lower(rest[2]) == name[2]) {
      month = static_cast<int>(m) + 1;
      rest.remove_prefix(3);
      return true;
    }
  }
  return false;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day comes last: January and February belong to
  // the year before.
  y -= m <= 2;
  // Division truncates towards zero, hence the shift by 399: January of year 0 has y = -1 and
  // needs era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year: 1 March gives 0, 1 April (153 * 1 + 2) / 5 + 1 - 1 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::unexpected<base::Error> cannotParse(std::string_view text, std::string_view rest,
                                         std::string_view elem) {
  return CannotParseTime(text, kAccessLogTimeLayout, rest, elem);
}

}  // namespace

int DaysInMonth(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::expected<std::int64_t, base::Error> ParseAccessLogTime(std::string_view text) {
  std::string_view rest = text;
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;

  if (!takeDigits(rest, 2, day)) return cannotParse(text, rest, "02");
  if (day > 31) return TimeOutOfRange(text, "day");
  if (!takeChar(rest, '/')) return cannotParse(text, rest, "/");
  if (!takeMonth(rest, month)) return cannotParse(text, rest, "Jan");
  if (!takeChar(rest, '/')) return cannotParse(text, rest, "/");
  if (!takeDigits(rest, 4, year)) return cannotParse(text, rest, "2006");
  if (!takeChar(rest, ':')) return cannotParse(text, rest, ":");
  // Some servers write the hour without its leading zero.
  if (!takeDigits(rest, 2, hour) && !takeDigits(rest, 1, hour)) {
    return cannotParse(text, rest, "15");
  }
  if (hour > 23) return TimeOutOfRange(text, "hour");
  if (!takeChar(rest, ':')) return cannotParse(text, rest, ":");
  if (!takeDigits(rest, 2, minute)) return cannotParse(text, rest, "04");
  if (minute > 59) return TimeOutOfRange(text, "minute");
  if (!takeChar(rest, ':')) return cannotParse(text, rest, ":");
  if (!takeDigits(rest, 2, second)) return cannotParse(text, rest, "05");
  if (second > 59) return TimeOutOfRange(text, "second");
  if (!takeChar(rest, ' ')) return cannotParse(text, rest, " ");

  // Kept whole, since rest may already have lost the sign or the hours when the zone turns out to
  // be malformed.
  const std::string_view zone = rest;
  int sign = 0, zoneHours = 0, zoneMinutes = 0;
  if (takeChar(rest, '+')) {
    sign = 1;
  } else if (takeChar(rest, '-')) {
    sign = -1;
  }
  if (sign == 0 || !takeDigits(rest, 2, zoneHours) || !takeDigits(rest, 2, zoneMinutes)) {
    return cannotParse(text, zone, "-0700");
  }
  if (zoneHours > 24) return TimeOutOfRange(text, "time zone offset hour");
  if (zoneMinutes > 59) return TimeOutOfRange(text, "time zone offset minute");
  if (!rest.empty()) return TimeExtraText(text, rest);
  // Needs month and year, so it waits until the layout has matched to the end; day 0 is caught
  // here too.
  if (day < 1 || day > DaysInMonth(month, year)) return TimeOutOfRange(text, "day");

  const std::int64_t local =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  // A zone east of UTC is ahead of it: 11:40:08 +0100 becomes 10:40:08 UTC.
  const std::int64_t seconds = local - sign * (zoneHours * 3600 + zoneMinutes * 60);
  std::int64_t nanos = 0;
  // Four-digit years reach beyond what 64-bit nanoseconds can hold, so year 9999 ends here as an
  // error instead of wrapping.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &nanos)) {
    return TimeOutsideNanoseconds(text);
  }
  return nanos;
}

}  // namespace kiv::processor
