#pragma once
// White space in the Unicode sense: the ASCII blanks and line ends plus U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000, written in UTF-8.
// X-Forwarded-For values and Content-Length values are trimmed by this rule.

#include <string_view>

namespace kiv::processor {

// s without Unicode white space at either end. Bytes that are not valid UTF-8 are kept.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace kiv::processor
