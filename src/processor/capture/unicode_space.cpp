/*
 * Trims the front first, then the back, one character per step, decoding just enough UTF-8 to
 * recognise white space. The back is handled by trying the last one, two and three bytes with the
 * same test as the front, so both ends follow one set of characters.
 */
#include "processor/capture/unicode_space.h"

#include <cstdint>

namespace kiv::processor {
namespace {

bool isSpaceRune(std::uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space character at the start of s, or 0.
std::size_t spaceAtStart(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (b(0) < 0x80) return isSpaceRune(b(0)) ? 1 : 0;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  // These lead bytes cover the listed characters from U+1680 to U+3000; E3 80 80, for example,
  // decodes to 0x3000.
  if (s.size() >= 3 && (b(0) == 0xE1 || b(0) == 0xE2 || b(0) == 0xE3) && (b(1) & 0xC0) == 0x80 &&
      (b(2) & 0xC0) == 0x80) {
    const std::uint32_t r = (std::uint32_t{b(0)} & 0x0F) << 12 | (std::uint32_t{b(1)} & 0x3F) << 6 |
                            (std::uint32_t{b(2)} & 0x3F);
    return isSpaceRune(r) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character at the end of s, or 0.
std::size_t spaceAtEnd(std::string_view s) {
  if (s.empty()) return 0;
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    // The length must match exactly: for the tail " x" the result is 1, not 2, so the "x" is kept.
    if (spaceAtStart(tail) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (const std::size_t n = spaceAtStart(s)) s.remove_prefix(n);
  while (const std::size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

}  // namespace kiv::processor
