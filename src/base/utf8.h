#pragma once
// UTF-8: decoding one character at a time, checking a whole text, and writing a code point.
// Well-formed means no overlong forms, no surrogates (U+D800..U+DFFF) and nothing past
// U+10FFFF. Callers decide what a malformed byte means: a decoded Rune says both the
// replacement character (for callers that go on) and that it was malformed (for callers that
// reject). Pure functions over views.

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t value = kReplacementChar;  // the code point, or kReplacementChar when malformed
  std::size_t width = 1;              // bytes it covers; 1 when malformed
  bool valid = false;                 // false: s[i] starts no well-formed sequence
};

// The character that starts at s[i]; i must be below s.size(). A byte that starts no
// well-formed sequence (including one cut short by the end of s) is a malformed Rune of width
// 1, so a caller that goes on moves past that byte alone.
Rune DecodeRune(std::string_view s, std::size_t i);

// Whether the whole of s is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

// Writes the UTF-8 form of cp (at most U+10FFFF; one to four bytes) at out; returns the end.
char* EncodeUtf8(char* out, char32_t cp);

// Appends the UTF-8 form of cp (which must be at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace kiv::base
