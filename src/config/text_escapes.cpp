/*
 * Reads a fixed-length run of hex digits for escape decoding.
 */
#include "config/text_escapes.h"

#include "base/hex.h"

namespace kiv::config {

long HexDigits(std::string_view s, std::size_t at, std::size_t count) {
  // Checking at first keeps the unsigned subtraction from wrapping.
  if (at > s.size() || s.size() - at < count) return -1;
  long v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const int d = base::HexValue(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace kiv::config
