#pragma once
// Durations: signed 64-bit counts of nanoseconds, written as one or more decimal numbers each
// followed by a unit (ns, us, µs, ms, s, m, h), optionally signed and with fractions
// ("613s", "10m13s", "1.5h"); a lone "0" is accepted too.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::base {

using Duration = std::chrono::nanoseconds;

// Parses the duration syntax above. Errors read `time: invalid duration "x"`,
// `time: missing unit in duration "x"`, `time: unknown unit "u" in duration "x"`.
std::expected<Duration, Error> ParseDuration(std::string_view text);

// The shortest text that parses back to d: "0s", "1.5s", "100ms", "10m13s", "1h0m0s".
std::string FormatDuration(Duration d);

}  // namespace kiv::base
