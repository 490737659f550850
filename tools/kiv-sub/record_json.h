#pragma once
// One record as one line of JSON: every field of Request under its own name, in field order,
// zero values included; numbers as JSON numbers. Text fields are bytes, not necessarily UTF-8:
// bytes that are not valid UTF-8 are written as U+FFFD so that the line stays valid JSON.

#include <string>

#include "data/request.h"

namespace kiv::sub {

std::string RecordJson(const data::Request& record);

}  // namespace kiv::sub
