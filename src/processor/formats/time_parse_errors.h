#pragma once
// The errors of reading a time, worded alike for the access-log time and for the layouts that
// operators write. value is always the whole text that was being read.

#include <expected>
#include <string_view>

#include "base/error.h"

namespace kiv::processor {

// parsing time "<value>" as "<layout>": cannot parse "<rest>" as "<element>"
std::unexpected<base::Error> CannotParseTime(std::string_view value, std::string_view layout,
                                             std::string_view rest, std::string_view element);

// parsing time "<value>": <field> out of range
std::unexpected<base::Error> TimeOutOfRange(std::string_view value, std::string_view field);

// parsing time "<value>": extra text: "<rest>"
std::unexpected<base::Error> TimeExtraText(std::string_view value, std::string_view rest);

// parsing time "<value>": outside the range of nanoseconds since 1970 (years 1678 to 2262)
std::unexpected<base::Error> TimeOutsideNanoseconds(std::string_view value);

}  // namespace kiv::processor
