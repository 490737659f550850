#pragma once
// Rendering of the placeholders that the system's messages use:
//   %s, %d  plain text / decimal: fmt::format("{}")
//   %q      Quote(): double quotes with backslash escapes
//   %v      of a list: List(): elements in square brackets separated by one blank
// Messages are composed with fmt::format and these helpers.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kiv::base {

// Double-quoted with backslash escapes: \a \b \f \n \r \t \v \\ \", other control bytes and
// bytes that are not valid UTF-8 as \xhh; valid UTF-8 sequences are kept as they are.
std::string Quote(std::string_view s);

// Text from outside (a line, a post, a packet) as an entry quotes it: whole up to
// kQuotedTextLimit bytes, otherwise its first kQuotedTextLimit bytes followed by
// "… (N bytes)" with its full length, so that one endless input cannot make an endless entry.
inline constexpr std::size_t kQuotedTextLimit = 1024;
std::string CutOutside(std::string_view s);
// Quote of the same cut: the quoted first bytes, then "… (N bytes)".
std::string QuoteOutside(std::string_view s);

// "[a b c]": the elements as they are, separated by one blank.
template <typename Range>
std::string List(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}", item);
  }
  out += ']';
  return out;
}

// The same list with every element written as by Quote: ["a" "b"].
template <typename Range>
std::string QuotedList(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += Quote(item);
  }
  out += ']';
  return out;
}

}  // namespace kiv::base
