#include "config/text_escapes.h"

namespace kiv::config {

long HexDigits(std::string_view s, std::size_t at, std::size_t count) {
  if (at > s.size() || s.size() - at < count) return -1;
  long v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

}  // namespace kiv::config
