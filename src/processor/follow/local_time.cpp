/*
 * Breaks a timespec down in the process's time zone and joins date and time, optional fraction,
 * offset and zone name into one text.
 */
#include "processor/follow/local_time.h"

#include <fmt/format.h>

#include <cstdlib>

namespace kiv::processor {

std::string FormatLocalTime(const struct timespec& t) {
  struct tm tm {};
  const time_t seconds = t.tv_sec;
  localtime_r(&seconds, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (t.tv_nsec != 0) {
    std::string fraction = fmt::format("{:09}", t.tv_nsec);
    // Nonzero, so some digit stays: 5000000 ns is padded to 005000000 and cut to 005.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  // Whole minutes: 19800 s gives 330, printed as +0530.
  const long offset = tm.tm_gmtoff / 60;
  out += fmt::format(" {}{:02}{:02} {}", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                     std::labs(offset) % 60, tm.tm_zone ? tm.tm_zone : "");
  return out;
}

}  // namespace kiv::processor
