#pragma once
// Access-log times as web servers write them, "05/Nov/2019:11:40:08 +0100": two-digit day,
// "/", English three-letter month abbreviation (any letter case), "/", four-digit year, ":",
// hour on the 24-hour clock (one or two digits), ":", two-digit minute, ":", two-digit second,
// one blank, and the zone offset as a sign and four digits (hhmm).
// Pure functions; nothing is shared.

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/error.h"

namespace kiv::processor {

// The layout above written as a reference time, for messages.
inline constexpr std::string_view kAccessLogTimeLayout = "02/Jan/2006:15:04:05 -0700";

// Nanoseconds since 1970-01-01 00:00:00 UTC of the access-log time that is the whole of text.
// Errors name the text and the fault:
//   parsing time "<text>" as "02/Jan/2006:15:04:05 -0700": cannot parse "<rest>" as "<elem>"
//   parsing time "<text>": day out of range          (also month, hour, minute, second,
//                                                      time zone offset hour/minute)
//   parsing time "<text>": extra text: "<rest>"
//   parsing time "<text>": outside the range of nanoseconds since 1970 (years 1678 to 2262)
// A day that the month does not have (31/Feb, 29/Feb of a common year) is out of range.
std::expected<std::int64_t, base::Error> ParseAccessLogTime(std::string_view text);

// The days of month (1-12) in year of the proleptic Gregorian calendar.
int DaysInMonth(int month, int year);

}  // namespace kiv::processor
