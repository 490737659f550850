/*
 * Renders text for messages, either whole or cut to a fixed number of bytes. Quote walks the input
 * once, copying valid multi-byte UTF-8 sequences whole and sending every other byte through the
 * escape switch. The two cutting functions pass short input through and otherwise append a note
 * with the uncut length.
 */
#include "base/format.h"

#include "base/utf8.h"

namespace kiv::base {

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (const Rune r = DecodeRune(s, i); r.valid) {
        out.append(s.substr(i, r.width));
        i += r.width;
        continue;
      }
    }
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        // Malformed UTF-8 bytes end up here too, one at a time: 0x1B gives \x1b, from the nibbles
        // 1 and 11.
        if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

namespace {

std::string lengthNote(std::size_t n) { return fmt::format("\u2026 ({} bytes)", n); }

}  // namespace

std::string CutOutside(std::string_view s) {
  if (s.size() <= kQuotedTextLimit) return std::string(s);
  return std::string(s.substr(0, kQuotedTextLimit)) + lengthNote(s.size());
}

std::string QuoteOutside(std::string_view s) {
  if (s.size() <= kQuotedTextLimit) return Quote(s);
  // The cut counts bytes, so a character split by it shows its leading bytes as \xhh.
  return Quote(s.substr(0, kQuotedTextLimit)) + lengthNote(s.size());
}

}  // namespace kiv::base
