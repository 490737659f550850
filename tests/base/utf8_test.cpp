/*
 * Checks the UTF-8 helpers: DecodeRune reads one character at an offset, IsValidUtf8 judges a
 * whole text, and AppendUtf8 writes a character that DecodeRune must read back.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kiv::base {
namespace {

// Malformed input gives the replacement character with width 1, even when more bytes look related,
// so a caller can step one byte and try again. A real U+FFFD has the same value but width 3, so
// only the valid flag tells the two apart.
TEST(Utf8Test, DecodesTheFirstCharacter) {
  struct Case {
    const char* name;
    std::string text;
    char32_t value;
    std::size_t width;
    bool valid;
  } cases[] = {
      {"ASCII", "a", U'a', 1, true},
      {"NUL", std::string(1, '\0'), 0, 1, true},
      {"two bytes", "\u00e9x", 0xE9, 2, true},
      {"three bytes", "\u20ac", 0x20AC, 3, true},
      {"four bytes", "\U0001F600", 0x1F600, 4, true},
      {"highest code point", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"replacement character itself", "\xef\xbf\xbd", kReplacementChar, 3, true},
      {"lone continuation byte", "\x80", kReplacementChar, 1, false},
      {"overlong two bytes", "\xc0\xaf", kReplacementChar, 1, false},
      {"overlong three bytes", "\xe0\x80\xaf", kReplacementChar, 1, false},
      {"overlong four bytes", "\xf0\x80\x80\xaf", kReplacementChar, 1, false},
      {"surrogate", "\xed\xa0\x80", kReplacementChar, 1, false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", kReplacementChar, 1, false},
      {"lead byte past F4", "\xf5\x80\x80\x80", kReplacementChar, 1, false},
      {"cut short", "\xe2\x82", kReplacementChar, 1, false},
      {"continuation missing", "\xe2x\xac", kReplacementChar, 1, false},
  };
  for (const auto& c : cases) {
    const Rune r = DecodeRune(c.text, 0);
    EXPECT_EQ(r.value, c.value) << c.name;
    EXPECT_EQ(r.width, c.width) << c.name;
    EXPECT_EQ(r.valid, c.valid) << c.name;
    if (c.width == c.text.size() || !c.valid) {
      EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.name;
    }
  }
}

// In the Latin-1 row 0xE9 announces a three-byte character, but a space follows instead of a
// continuation byte.
TEST(Utf8Test, ChecksWholeTexts) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"mixed", "a\u00e9\u20ac\U0001F600z", true},
      {"malformed byte at the end", "abc\xff", false},
      {"character cut at the end", "abc\xf0\x9f\x98", false},
      {"Latin-1 in the middle", "caf\xe9 au lait", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.name;
}

TEST(Utf8Test, WritesWhatItDecodes) {
  // Mostly the values on both sides of each change in length: 0x7F and 0x80 (one to two bytes),
  // 0x7FF and 0x800 (two to three), 0xFFFF and 0x10000 (three to four).
  for (const char32_t cp :
       {U'\0', U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
        char32_t{0xFFFD}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    // The leading "x" shows that AppendUtf8 adds to the text and that DecodeRune honours its
    // offset; it is also why 1 is taken off the size below.
    std::string out = "x";
    AppendUtf8(out, cp);
    const Rune r = DecodeRune(out, 1);
    EXPECT_TRUE(r.valid) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(r.value, cp) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(r.width, out.size() - 1) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

}  // namespace
}  // namespace kiv::base
