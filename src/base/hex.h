#pragma once
// The value of one hexadecimal digit, for every decoder of escapes (URL, JSON, configuration
// strings): one table, so that each byte costs a single look-up.

#include <array>

namespace kiv::base {

inline constexpr std::array<signed char, 256> kHexDigitValue = [] {
  std::array<signed char, 256> v{};
  v.fill(-1);
  for (int c = '0'; c <= '9'; ++c) v[c] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) v[c] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) v[c] = static_cast<signed char>(c - 'A' + 10);
  return v;
}();

// 0 to 15 for a hexadecimal digit of either case, -1 for any other byte.
constexpr int HexValue(char c) { return kHexDigitValue[static_cast<unsigned char>(c)]; }

}  // namespace kiv::base
