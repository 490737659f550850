#pragma once
// The logged time of a replayed record as the information line before a wait shows it:
// "2019-11-05 11:40:08 +0100 CET" (date, time on the 24-hour clock, zone offset as hhmm, zone
// abbreviation). The local zone is the process's (TZ). Pure functions.

#include <cstdint>
#include <string>

namespace kiv::processor {

// seconds since the Unix epoch in the local zone.
std::string LocalLogTimeText(std::int64_t seconds);

// seconds since the Unix epoch as logged with a zone offset (in seconds east of UTC): in the
// local zone when that has this offset at that instant, otherwise in a fixed zone of the
// offset, whose name is the offset once more ("2019-11-05 11:40:08 +0530 +0530").
std::string ZoneLogTimeText(std::int64_t seconds, int offsetSeconds);

}  // namespace kiv::processor
