#include "processor/formats/json_scanner.h"

#include <fmt/format.h>

#include "base/hex.h"
#include "base/utf8.h"

namespace kiv::processor {

void JsonScanner::SkipSpace() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
    ++i_;
  }
}

bool JsonScanner::Fail(std::string text) {
  if (!syntax_) syntax_ = std::move(text);
  return false;
}

bool JsonScanner::Invalid(std::string_view where) {
  if (i_ >= s_.size()) return Fail("unexpected end of JSON input");
  const auto c = static_cast<unsigned char>(s_[i_]);
  const std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c))
                                                  : fmt::format("'\\x{:02x}'", c);
  return Fail(fmt::format("invalid character {} {}", shown, where));
}

const char* JsonScanner::TypeAt() {
  if (i_ < s_.size()) {
    switch (s_[i_]) {
      case '"':
        return "string";
      case '{':
        return "object";
      case '[':
        return "array";
      case 't':
      case 'f':
        return "boolean";
      case 'n':
        return "null";
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return "number";
    }
  }
  Invalid("looking for beginning of value");
  return nullptr;
}

// A string literal; its decoded text is appended to out, or, with key, left as a view of the
// line (or of a buffer when it holds escapes).
bool JsonScanner::String(std::string* out, std::string_view* key) {
  ++i_;
  std::string* into = out;
  const std::size_t start = i_;
  for (;;) {
    const std::size_t run = i_;
    while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' &&
           static_cast<unsigned char>(s_[i_]) >= 0x20) {
      ++i_;
    }
    if (into) into->append(s_.data() + run, i_ - run);
    if (i_ >= s_.size()) return Fail("unexpected end of JSON input");
    if (s_[i_] == '"') {
      ++i_;
      if (key) *key = into ? std::string_view(*into) : s_.substr(start, i_ - 1 - start);
      return true;
    }
    if (s_[i_] != '\\') return Invalid("in string literal");
    if (key && !into) {
      // Keys with escapes are decoded into a buffer.
      keyBuffer_.assign(s_.data() + start, i_ - start);
      into = &keyBuffer_;
    }
    if (!escape(into)) return false;
  }
}

bool JsonScanner::escape(std::string* out) {
  ++i_;
  if (i_ >= s_.size()) return Fail("unexpected end of JSON input");
  const char c = s_[i_++];
  char plain = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = c;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      std::uint32_t cp = 0;
      if (!hex4(cp)) return false;
      if (cp >= 0xd800 && cp < 0xdc00 && s_.substr(i_).starts_with("\\u")) {
        const std::size_t back = i_;
        i_ += 2;
        std::uint32_t low = 0;
        if (!hex4(low)) return false;
        if (low >= 0xdc00 && low < 0xe000) {
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        } else {
          i_ = back;  // not a pair: the second escape stands for itself
        }
      }
      // A surrogate that is not part of a pair stands for the replacement character.
      if (cp >= 0xd800 && cp < 0xe000) cp = 0xfffd;
      if (out) base::AppendUtf8(*out, cp);
      return true;
    }
    default:
      --i_;
      return Invalid("in string escape code");
  }
  if (out) out->push_back(plain);
  return true;
}

bool JsonScanner::hex4(std::uint32_t& cp) {
  for (int k = 0; k < 4; ++k, ++i_) {
    if (i_ >= s_.size()) return Fail("unexpected end of JSON input");
    const int d = base::HexValue(s_[i_]);
    if (d < 0) return Invalid("in \\u hexadecimal character escape");
    cp = cp * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?; integer tells whether it had neither
// fraction nor exponent.
bool JsonScanner::Number(bool* integer) {
  if (At('-')) ++i_;
  if (At('0')) {
    ++i_;
  } else if (digit()) {
    while (digit()) ++i_;
  } else {
    return Invalid("in numeric literal");
  }
  bool whole = true;
  if (At('.')) {
    ++i_;
    if (!digit()) return Invalid("after decimal point in numeric literal");
    while (digit()) ++i_;
    whole = false;
  }
  if (At('e') || At('E')) {
    ++i_;
    if (At('+') || At('-')) ++i_;
    if (!digit()) return Invalid("in exponent of numeric literal");
    while (digit()) ++i_;
    whole = false;
  }
  if (integer) *integer = whole;
  return true;
}

bool JsonScanner::literal(std::string_view word) {
  for (const char c : word) {
    if (!At(c)) return Invalid(fmt::format("in literal {}", word));
    ++i_;
  }
  return true;
}

// One value of any kind, checked and passed over; nesting is followed on a stack of its own.
bool JsonScanner::SkipValue() {
  std::vector<char>& open = stack_;
  open.clear();
  for (;;) {
    SkipSpace();
    if (!TypeAt()) return false;
    switch (s_[i_]) {
      case '"':
        if (!String(nullptr, nullptr)) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      case '{':
      case '[': {
        const char close = s_[i_] == '{' ? '}' : ']';
        ++i_;
        SkipSpace();
        if (At(close)) {
          ++i_;
          break;
        }
        if (open.size() >= kMaxDepth) return Fail("exceeded max depth");
        open.push_back(close);
        if (close == '}' && !memberKey()) return false;
        continue;  // to the first element's value
      }
      default:
        if (!Number(nullptr)) return false;
    }
    // After a value: close what ends here, or go on to the next element.
    for (;;) {
      if (open.empty()) return true;
      SkipSpace();
      if (At(',')) {
        ++i_;
        if (open.back() == '}') {
          SkipSpace();
          if (!memberKey()) return false;
        }
        break;
      }
      if (At(open.back())) {
        ++i_;
        open.pop_back();
        continue;
      }
      return Invalid(open.back() == '}' ? "after object key:value pair" : "after array element");
    }
  }
}

// The key and colon of a member inside a nested object.
bool JsonScanner::memberKey() {
  if (!At('"')) return Invalid("looking for beginning of object key string");
  if (!String(nullptr, nullptr)) return false;
  SkipSpace();
  if (!At(':')) return Invalid("after object key");
  ++i_;
  return true;
}

}  // namespace kiv::processor
