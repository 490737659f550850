/*
 * Renders a logged time as text, in the process's local zone or at a given offset. Both entry
 * points share the helpers for date and offset, and fall back to a plain count of seconds when the
 * calendar conversion fails.
 */
#include "processor/formats/log_time_text.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace kiv::processor {
namespace {

// The sign is written apart from the magnitude, so -12600 gives 210 minutes and "-0330"; seconds
// beyond a whole minute are dropped.
std::string offsetText(long offsetSeconds) {
  const long minutes = std::labs(offsetSeconds) / 60;
  return fmt::format("{}{:02}{:02}", offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string dateTimeText(const struct tm& tm) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900L, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A time too far out for the calendar functions is shown as the number it is.
std::string outOfRange(std::int64_t seconds) {
  return fmt::format("{} seconds since 1970-01-01 00:00:00 UTC", seconds);
}

}  // namespace

std::string LocalLogTimeText(std::int64_t seconds) {
  struct tm tm {};
  const time_t t = seconds;
  if (!localtime_r(&t, &tm)) return outOfRange(seconds);
  return fmt::format("{} {} {}", dateTimeText(tm), offsetText(tm.tm_gmtoff),
                     tm.tm_zone ? tm.tm_zone : "");
}

std::string ZoneLogTimeText(std::int64_t seconds, int offsetSeconds) {
  struct tm tm {};
  const time_t t = seconds;
  if (localtime_r(&t, &tm) && tm.tm_gmtoff == offsetSeconds) return LocalLogTimeText(seconds);
  // Shifting first makes the UTC fields read as the zone's wall clock; the offset printed must
  // then come from the argument.
  const time_t shifted = seconds + offsetSeconds;
  if (!gmtime_r(&shifted, &tm)) return outOfRange(seconds);
  const std::string offset = offsetText(offsetSeconds);
  return fmt::format("{} {} {}", dateTimeText(tm), offset, offset);
}

}  // namespace kiv::processor
