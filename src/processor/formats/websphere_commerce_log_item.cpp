#include "processor/formats/websphere_commerce_log_item.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "processor/formats/json_scanner.h"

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

// The decoder of one line. JSON is stepped through by a scanner of our own because the lines
// are many and their text fields are bytes to be kept as they are: a general decoder checks
// them as UTF-8 and rejects a line of Latin-1 text. The whole line is checked against the
// grammar; only the members of the top-level object that the table names are kept. The first
// type mismatch is kept while the syntax is still checked to the end, so that a syntax error
// later in the line wins.
class LineDecoder {
 public:
  LineDecoder(std::string_view text, Item& item) : js_(text), item_(item) {}

  std::optional<std::string> Run() {
    js_.SkipSpace();
    if (js_.At('{')) {
      if (!object()) return js_.SyntaxError();
    } else {
      const char* type = js_.TypeAt();
      if (!type || !js_.SkipValue()) return js_.SyntaxError();
      if (std::string_view(type) != "null") {
        mismatch_ = fmt::format("cannot decode JSON {} into a WebSphere Commerce log line", type);
      }
    }
    js_.SkipSpace();
    if (!js_.AtEnd()) {
      js_.Invalid("after top-level value");
      return js_.SyntaxError();
    }
    return mismatch_;
  }

 private:
  // The top-level object, with its members applied in order.
  bool object() {
    js_.Advance();
    js_.SkipSpace();
    if (js_.At('}')) {
      js_.Advance();
      return true;
    }
    for (;;) {
      std::string_view key;
      if (!js_.At('"')) return js_.Invalid("looking for beginning of object key string");
      if (!js_.String(nullptr, &key)) return false;
      js_.SkipSpace();
      if (!js_.At(':')) return js_.Invalid("after object key");
      js_.Advance();
      js_.SkipSpace();
      if (!member(findMember(key))) return false;
      js_.SkipSpace();
      if (js_.At(',')) {
        js_.Advance();
        js_.SkipSpace();
        continue;
      }
      if (js_.At('}')) {
        js_.Advance();
        return true;
      }
      return js_.Invalid("after object key:value pair");
    }
  }

  bool member(const Member* m) {
    const char* type = js_.TypeAt();
    if (!type) return false;
    if (!m) return js_.SkipValue();
    const std::string_view kind(type);
    if (kind == "null") return js_.SkipValue();  // leaves the field as it is
    if (kind == "string" && m->text) {
      std::string& field = item_.*(m->text);
      field.clear();
      return js_.String(&field, nullptr);
    }
    if (kind == "number" && m->number) {
      const std::size_t start = js_.Pos();
      bool integer = false;
      if (!js_.Number(&integer)) return false;
      const std::string_view text = js_.Text().substr(start, js_.Pos() - start);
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
    return js_.SkipValue();
  }

  void noteMismatch(std::string_view type, const Member& m) {
    if (!mismatch_) {
      mismatch_ = fmt::format("cannot decode JSON {} into member \"{}\" ({})", type, m.name,
                              m.text ? "string" : "64-bit integer");
    }
  }

  JsonScanner js_;
  Item& item_;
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
