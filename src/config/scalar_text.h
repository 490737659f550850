#pragma once
// Booleans and integers written as text, the one syntax shared by the command line, the
// environment and text values in configuration files. The error texts are the ones that
// appear after "invalid argument ... flag: " and "cannot parse '...' as int: ".

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/error.h"

namespace kiv::config {

// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
// Error: strconv.ParseBool: parsing "x": invalid syntax
std::expected<bool, base::Error> ParseBoolText(std::string_view text);

// Optional sign, then decimal, or with a base prefix 0x, 0o, 0b (or a leading 0 for octal);
// '_' may separate digits. Errors: strconv.ParseInt: parsing "x": invalid syntax, and
// strconv.ParseInt: parsing "x": value out of range.
std::expected<std::int64_t, base::Error> ParseIntText(std::string_view text);

}  // namespace kiv::config
