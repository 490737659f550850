#pragma once
// Reading a time by a layout written as the reference time "Mon Jan 2 15:04:05 MST 2006", as
// operators write layouts for regexp-log fields ("02/Jan/2006:15:04:05 -0700",
// "2006-01-02T15:04:05.999Z07:00", "2006-01-02 15:04:05").
//
// Elements: 2006 06 (year), January Jan 01 1 (month), Monday Mon (weekday, read and
// ignored), 02 _2 2 (day), 15 03 3 (hour), 04 4 (minute), 05 5 (second), PM pm, .000 .999 ,000
// ,999 (fractions; a fraction after the seconds is also taken when the layout has none),
// -0700 -07:00 -07 -070000 -07:00:00 and the Z forms that also take "Z" (zone offset), MST
// (zone name: UTC and GMT are known; other names count as UTC). Everything else is literal
// text, where a blank takes any run of blanks. Without a zone the time is UTC.
// Pure function; nothing is shared.

#include <chrono>
#include <expected>
#include <string_view>

#include "base/error.h"

namespace kiv::processor {

using TimeNs = std::chrono::sys_time<std::chrono::nanoseconds>;

// The time that value, read by layout, stands for. Errors read
//   parsing time "<value>" as "<layout>": cannot parse "<rest>" as "<element>"
//   parsing time "<value>": month out of range   (also day, hour, minute, second)
//   parsing time "<value>": extra text: "<rest>"
//   parsing time "<value>": outside the range of nanoseconds since 1970 (years 1678 to 2262)
std::expected<TimeNs, base::Error> ParseTimeLayout(std::string_view layout, std::string_view value);

}  // namespace kiv::processor
