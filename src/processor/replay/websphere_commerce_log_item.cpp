#include "processor/replay/websphere_commerce_log_item.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

namespace kiv::processor {
namespace {

using Item = WebsphereCommerceLogItem;

struct Member {
  std::string_view name;
  std::string Item::*text = nullptr;     // a text field, or
  std::int64_t Item::*number = nullptr;  // a number field
};

const std::array<Member, 18> kMembers = {{
    {"time", &Item::Time},
    {"timestamp", nullptr, &Item::Timestamp},
    {"SourceIP", &Item::Source},
    {"X-Forwarded-For", &Item::ForwardedFor},
    {"True-Client-IP", &Item::TrueClientIP},
    {"Protocol", &Item::Protocol},
    {"VirtualHost", &Item::VirtualHost},
    {"WebServerPort", nullptr, &Item::Port},
    {"Method", &Item::Method},
    {"Path", &Item::Path},
    {"Query", &Item::Query},
    {"StatusCode", nullptr, &Item::Status},
    {"SizeInBytes", nullptr, &Item::Size},
    {"elapsedTime", nullptr, &Item::ElapsedTime},
    {"Referer", &Item::Referer},
    {"AppServer", &Item::Server},
    {"JSESSIONID", &Item::SessionID},
    {"UserAgent", &Item::UserAgent},
}};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member a key names: the exact name first, then one that differs only in letter case.
// No two names of the table differ only in case, so one pass finds either.
const Member* findMember(std::string_view key) {
  for (const Member& m : kMembers) {
    if (equalFold(m.name, key)) return &m;
  }
  return nullptr;
}

// A JSON decoder for one line, written out because the lines are many and their text fields
// are bytes to be kept as they are: a general decoder checks them as UTF-8 and rejects a line
// of Latin-1 text. The whole line is checked against the JSON grammar; only the members of the
// top-level object that the table names are kept. The first type mismatch is kept while the
// syntax is still checked to the end, so that a syntax error later in the line wins.
class LineDecoder {
 public:
  LineDecoder(std::string_view text, Item& item) : s_(text), item_(item) {}

  std::optional<std::string> Run() {
    skipSpace();
    if (at('{')) {
      if (!object()) return syntax_;
    } else {
      const char* type = typeAt();
      if (!type) return syntax_;
      if (!skipValue()) return syntax_;
      if (std::string_view(type) != "null") {
        mismatch_ = fmt::format("cannot decode JSON {} into a WebSphere Commerce log line", type);
      }
    }
    skipSpace();
    if (i_ < s_.size()) {
      invalid("after top-level value");
      return syntax_;
    }
    return mismatch_;
  }

 private:
  static constexpr int kMaxDepth = 10000;

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void skipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  // Syntax errors; false for the caller to pass on.
  bool fail(std::string text) {
    if (!syntax_) syntax_ = std::move(text);
    return false;
  }
  bool invalid(std::string_view where) {
    if (i_ >= s_.size()) return fail("unexpected end of JSON input");
    const auto c = static_cast<unsigned char>(s_[i_]);
    const std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c))
                                                    : fmt::format("'\\x{:02x}'", c);
    return fail(fmt::format("invalid character {} {}", shown, where));
  }

  // The JSON type of the value that starts here, or null (and a syntax error) for none.
  const char* typeAt() {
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
    invalid("looking for beginning of value");
    return nullptr;
  }

  // The top-level object, with its members applied in order.
  bool object() {
    ++i_;
    skipSpace();
    if (at('}')) {
      ++i_;
      return true;
    }
    for (;;) {
      std::string_view key;
      if (!at('"')) return invalid("looking for beginning of object key string");
      if (!string(nullptr, &key)) return false;
      skipSpace();
      if (!at(':')) return invalid("after object key");
      ++i_;
      skipSpace();
      if (!member(findMember(key))) return false;
      skipSpace();
      if (at(',')) {
        ++i_;
        skipSpace();
        continue;
      }
      if (at('}')) {
        ++i_;
        return true;
      }
      return invalid("after object key:value pair");
    }
  }

  bool member(const Member* m) {
    const char* type = typeAt();
    if (!type) return false;
    if (!m) return skipValue();
    const std::string_view kind(type);
    if (kind == "null") return skipValue();  // leaves the field as it is
    if (kind == "string" && m->text) {
      std::string& field = item_.*(m->text);
      field.clear();
      return string(&field, nullptr);
    }
    if (kind == "number" && m->number) {
      const std::size_t start = i_;
      bool integer = false;
      if (!number(&integer)) return false;
      const std::string_view text = s_.substr(start, i_ - start);
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (!integer || ec != std::errc() || end != text.data() + text.size()) {
        noteMismatch(fmt::format("number {}", text), *m);
      } else {
        item_.*(m->number) = v;
      }
      return true;
    }
    noteMismatch(type, *m);
    return skipValue();
  }

  void noteMismatch(std::string_view type, const Member& m) {
    if (!mismatch_) {
      mismatch_ = fmt::format("cannot decode JSON {} into member \"{}\" ({})", type, m.name,
                              m.text ? "string" : "64-bit integer");
    }
  }

  // A string literal; its decoded text is appended to out, or, with key, left as a view of the
  // line (or of a buffer when it holds escapes).
  bool string(std::string* out, std::string_view* key) {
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
      if (i_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[i_] == '"') {
        ++i_;
        if (key) *key = into ? std::string_view(*into) : s_.substr(start, i_ - 1 - start);
        return true;
      }
      if (s_[i_] != '\\') return invalid("in string literal");
      if (key && !into) {
        // Keys with escapes are decoded into a buffer.
        keyBuffer_.assign(s_.data() + start, i_ - start);
        into = &keyBuffer_;
      }
      if (!escape(into)) return false;
    }
  }

  bool escape(std::string* out) {
    ++i_;
    if (i_ >= s_.size()) return fail("unexpected end of JSON input");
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
        if (out) appendUtf8(*out, cp);
        return true;
      }
      default:
        --i_;
        return invalid("in string escape code");
    }
    if (out) out->push_back(plain);
    return true;
  }

  bool hex4(std::uint32_t& cp) {
    for (int k = 0; k < 4; ++k, ++i_) {
      if (i_ >= s_.size()) return fail("unexpected end of JSON input");
      const char c = s_[i_];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return invalid("in \\u hexadecimal character escape");
      }
      cp = cp * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?; integer tells whether it had neither
  // fraction nor exponent.
  bool number(bool* integer) {
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (digit()) {
      while (digit()) ++i_;
    } else {
      return invalid("in numeric literal");
    }
    bool whole = true;
    if (at('.')) {
      ++i_;
      if (!digit()) return invalid("after decimal point in numeric literal");
      while (digit()) ++i_;
      whole = false;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!digit()) return invalid("in exponent of numeric literal");
      while (digit()) ++i_;
      whole = false;
    }
    if (integer) *integer = whole;
    return true;
  }

  bool literal(std::string_view word) {
    for (const char c : word) {
      if (!at(c)) return invalid(fmt::format("in literal {}", word));
      ++i_;
    }
    return true;
  }

  // One value of any kind, checked and passed over; nesting is followed on a stack of its own.
  bool skipValue() {
    std::vector<char>& open = stack_;
    open.clear();
    for (;;) {
      skipSpace();
      if (!typeAt()) return false;
      switch (s_[i_]) {
        case '"':
          if (!string(nullptr, nullptr)) return false;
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
          skipSpace();
          if (at(close)) {
            ++i_;
            break;
          }
          if (open.size() >= kMaxDepth) return fail("exceeded max depth");
          open.push_back(close);
          if (close == '}' && !memberKey()) return false;
          continue;  // to the first element's value
        }
        default:
          if (!number(nullptr)) return false;
      }
      // After a value: close what ends here, or go on to the next element.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (at(',')) {
          ++i_;
          if (open.back() == '}') {
            skipSpace();
            if (!memberKey()) return false;
          }
          break;
        }
        if (at(open.back())) {
          ++i_;
          open.pop_back();
          continue;
        }
        return invalid(open.back() == '}' ? "after object key:value pair" : "after array element");
      }
    }
  }

  // The key and colon of a member inside a nested object.
  bool memberKey() {
    if (!at('"')) return invalid("looking for beginning of object key string");
    if (!string(nullptr, nullptr)) return false;
    skipSpace();
    if (!at(':')) return invalid("after object key");
    ++i_;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Item& item_;
  std::string keyBuffer_;
  std::vector<char> stack_;
  std::optional<std::string> syntax_;
  std::optional<std::string> mismatch_;
};

}  // namespace

std::expected<WebsphereCommerceLogItem, base::Error> DecodeWebsphereCommerceLine(
    std::string_view line) {
  Item item;
  if (auto error = LineDecoder(line, item).Run()) return std::unexpected(base::Error(*error));
  return item;
}

std::expected<std::int64_t, base::Error> ParseLogSeconds(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const auto fail = [&](const char* why) {
    return std::unexpected(
        base::Error(fmt::format("parsing time \"{}\" as seconds: {}", text, why)));
  };
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail("invalid syntax");
  }
  // Accumulated as a negative number, which reaches the least value of the range too.
  std::int64_t value = 0;
  for (const char c : digits) {
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_sub_overflow(value, c - '0', &value)) {
      return fail("value out of range");
    }
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return fail("value out of range");
    value = -value;
  }
  return value;
}

}  // namespace kiv::processor
