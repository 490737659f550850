#pragma once
// Small pieces shared by the readers that undo escapes in hand-written files (properties and
// HCL): hex digits of \u escapes and UTF-8 output of the code point they name.

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::config {

// The value of `count` hex digits of s starting at `at`; -1 when they are not all there.
long HexDigits(std::string_view s, std::size_t at, std::size_t count);

}  // namespace kiv::config
