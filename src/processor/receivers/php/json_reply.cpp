/*
 * Builds JSON text by appending to one string. Both EncodeJson forms use the same string and
 * number writers, and nested scanned values go through the same recursive append, so the two
 * readers' results come out alike. Every number passes through a double on its way out.
 */
#include "processor/receivers/php/json_reply.h"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

namespace kiv::processor {
namespace {

using nlohmann::json;

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are: everything but controls, quote, backslash, "<", ">", "&" and
// 0xE2, the first byte of U+2028 and U+2029 (and of other characters, kept after a look).
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 256; ++c) plain[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&', '\xE2'})
    plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// Copies runs of plain bytes in one append and stops only at bytes that need a look. UTF-8 is not
// checked here: bytes from 0x80 up pass through unchanged, apart from the two sequences below.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    i = run;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // i is already past the E2 byte. The mask 0xFE matches both A8 and A9. Another character such
    // as E2 82 AC keeps its E2 here, and its other bytes go out with the next plain run.
    if (c == 0xE2) {
      // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end lines in JavaScript source.
      if (i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 1]) & 0xFE) == 0xA8) {
        out += s[i + 1] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  out += '"';
}

void appendNumber(std::string& out, double d) {
  // JSON has no text for infinities and NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits and their exponent, from the scientific form.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  const std::string_view sci(buf, end - buf);
  const double magnitude = std::fabs(d);
  // Zero is excluded since it lies below 1e-6 but is written plainly, as "0" or "-0".
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // "1.5e-07" -> "1.5e-7": no zero before a one-digit negative exponent.
    const std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // from_chars accepts a minus sign but no plus sign, so the plus is skipped.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // Large enough: the shortest form of a double has at most 17 digits.
  char digitBuf[32];
  std::size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digitBuf[count++] = c;
  }
  const std::string_view digits(digitBuf, count);
  // digits = d1 d2 d3 ... with the decimal point after position exponent + 1.
  const int point = exponent + 1;
  // The three cases by example: 1.23e-03 has digits 123 and point -2, giving "0." + "00" + "123";
  // 1.2e+03 has digits 12 and point 4, giving "12" + "00"; 1.2345e+03 has digits 12345 and point
  // 4, giving "1234" + "." + "5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  }
}

// Calls itself for each array element and object member, so the stack grows with the nesting of v.
void append(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Integers become doubles too, so beyond 2^53 they may be rounded: 9007199254740993 is
      // written as 9007199254740992.
      appendNumber(out, v.get<double>());
      return;
    case json::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& e : v) {
        if (!first) out += ',';
        first = false;
        append(out, e);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      // The object's map keeps its names in ascending byte order.
      out += '{';
      bool first = true;
      for (const auto& [name, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        appendString(out, name);
        out += ':';
        append(out, e);
      }
      out += '}';
      return;
    }
    // Binary values have no JSON form.
    case json::value_t::binary:
      out += "null";
      return;
  }
}

}  // namespace

std::string FormatJsonNumber(double d) {
  std::string out;
  appendNumber(out, d);
  return out;
}

std::string EncodeJson(const json& v, std::size_t sizeHint) {
  std::string out;
  // Only a reservation: a hint that is too small, or 0, costs reallocations and does not change
  // the text.
  out.reserve(sizeHint);
  append(out, v);
  return out;
}

std::string EncodeJson(const ScannedServerVariables& object, std::size_t sizeHint) {
  std::string out;
  out.reserve(sizeHint);
  out += '{';
  bool first = true;
  // Members are written in the order held, without sorting, so they must already be in ascending
  // order of name to match the other overload.
  for (const ScannedMember& m : object.members) {
    if (!first) out += ',';
    first = false;
    appendString(out, m.name);
    out += ':';
    switch (m.kind) {
      case ScannedMember::Kind::kString:
        appendString(out, m.text);
        break;
      case ScannedMember::Kind::kNumber:
        appendNumber(out, m.number);
        break;
      case ScannedMember::Kind::kTrue:
        out += "true";
        break;
      case ScannedMember::Kind::kFalse:
        out += "false";
        break;
      case ScannedMember::Kind::kNull:
        out += "null";
        break;
      case ScannedMember::Kind::kNested:
        // nested must be set for this kind; it is dereferenced unchecked.
        append(out, *m.nested);
        break;
    }
  }
  out += '}';
  return out;
}

}  // namespace kiv::processor
