#pragma once
// The configuration print-out written at start unless quiet is set.

#include <string>
#include <string_view>

#include "config/config.h"

namespace kiv::config {

// A header naming the record, then one line per field in declaration order with its name,
// type and value: texts quoted with their length, durations as 10m13s. A secret field
// (NatsPassword), when set, is shown as a fixed mask and never in clear.
std::string Dump(const Config& config);

// What stands in for a set password.
inline constexpr std::string_view kPasswordMask = "********";

}  // namespace kiv::config
