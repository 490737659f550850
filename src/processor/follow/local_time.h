#pragma once
// Times as the follower reports them, in the local time zone:
// "2019-11-05 11:40:08.123 +0100 CET": date, time on the 24-hour clock, a fraction of a second
// only when there is one (up to nine digits, trailing zeros dropped), the zone offset as hhmm
// and the zone's abbreviation. The zone is the process's (TZ).

#include <ctime>
#include <string>

namespace kiv::processor {

std::string FormatLocalTime(const struct timespec& t);

}  // namespace kiv::processor
