#pragma once
// White space as the log formats understand it: the ASCII blanks and line ends (tab, line
// feed, vertical tab, form feed, carriage return, space) and the Unicode spaces U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 written in UTF-8.
// Bytes that are not valid UTF-8 are never white space. Pure functions over views.

#include <string_view>
#include <vector>

namespace kiv::base {

// s without white space at either end.
std::string_view TrimSpace(std::string_view s);

// s without spaces and tabs at either end: the optional white space around HTTP header values
// and parameters, where other blanks are part of the text.
std::string_view TrimBlanks(std::string_view s);

// The runs of s between runs of white space; none for an empty or all-blank s.
std::vector<std::string_view> Fields(std::string_view s);

// The same, into out (cleared first), so that a caller can reuse its storage; with a limit,
// only the first `limit` runs are looked for.
void Fields(std::string_view s, std::vector<std::string_view>& out, std::size_t limit = 0);

}  // namespace kiv::base
