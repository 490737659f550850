#pragma once
// Character classes of the ASCII texts the parsers read, free of the C locale.

namespace kiv::base {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// White space as regular expressions' \s knows it: blank, tab, line feed, form feed, carriage
// return.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace kiv::base
