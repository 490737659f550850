/*
 * Trims and splits text at white space without copying: results are views into the caller's text.
 * TrimSpace and Fields rely on spaceAt, which recognises a space by its UTF-8 bytes; spaceBefore
 * applies it backwards from the end.
 */
#include "base/white_space.h"

#include <cstdint>

namespace kiv::base {
namespace {

// Width of the white-space character at s[i], or 0 when there is none.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  const std::size_t left = s.size() - i;
  // The length is tested before b(1) is read, as a view may end mid-character.
  if (c == 0xC2) return left >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  if (left < 3) return 0;
  switch (c) {
    case 0xE1:  // U+1680
      return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      // The last byte less 0x80 is the offset from U+2000: 0xAF gives U+202F.
      if (b(1) == 0x80)
        return (b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF ? 3
                                                                                              : 0;
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Width of the white-space character that ends s, or 0.
std::size_t spaceBefore(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // The width must equal n, so the character ends exactly where s does.
    if (spaceAt(s, s.size() - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = spaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (const std::size_t n = spaceBefore(s)) s.remove_suffix(n);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void Fields(std::string_view s, std::vector<std::string_view>& out, std::size_t limit) {
  out.clear();
  std::size_t start = 0;
  bool inField = false;
  for (std::size_t i = 0; i < s.size() && (limit == 0 || out.size() < limit);) {
    const std::size_t n = spaceAt(s, i);
    if (n == 0) {
      if (!inField) start = i, inField = true;
      // Going on by one byte is enough inside a longer character: its continuation bytes never
      // look like the start of a space.
      ++i;
      continue;
    }
    if (inField) out.push_back(s.substr(start, i - start)), inField = false;
    i += n;
  }
  // Adds a run that reaches the end of s. When the limit stopped the loop, inField is already
  // false, so nothing extra is added.
  if (inField) out.push_back(s.substr(start));
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  Fields(s, out);
  return out;
}

}  // namespace kiv::base
