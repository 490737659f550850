#pragma once
// Character classes of the ASCII texts the parsers read, free of the C locale.

namespace kiv::base {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace kiv::base
