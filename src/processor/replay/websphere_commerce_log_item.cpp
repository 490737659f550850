#include "processor/replay/websphere_commerce_log_item.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace kiv::processor {
namespace {

using Item = WebsphereCommerceLogItem;
using json = nlohmann::json;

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

// Fills the item from the parser's events. Only the members of the top-level object are
// looked at; nested values of other members are passed over. The first type mismatch is kept
// and decoding goes on, so that a syntax error later in the line still wins.
class ItemSax : public nlohmann::json_sax<json> {
 public:
  explicit ItemSax(Item& item) : item_(item) {}

  bool null() override {
    member_ = nullptr;
    return true;
  }
  bool boolean(bool) override { return mismatch("boolean"); }
  bool number_integer(number_integer_t v) override { return setNumber(v, "number"); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return mismatch("number " + std::to_string(v));
    }
    return setNumber(static_cast<std::int64_t>(v), "number");
  }
  bool number_float(number_float_t, const string_t& text) override {
    return mismatch("number " + text);
  }
  bool string(string_t& v) override {
    if (depth_ == 1 && member_) {
      if (member_->text) {
        item_.*(member_->text) = std::move(v);
        member_ = nullptr;
        return true;
      }
      return mismatch("string");
    }
    return depth_ == 0 ? mismatch("string") : true;
  }
  bool binary(binary_t&) override { return mismatch("binary"); }
  bool start_object(std::size_t) override { return open("object"); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open("array"); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      member_ = findMember(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // "[json.exception.parse_error.101] parse error at ..." without the library's tag.
    std::string_view what = e.what();
    if (what.starts_with('[')) {
      if (const auto end = what.find("] "); end != std::string_view::npos) {
        what.remove_prefix(end + 2);
      }
    }
    syntax_ = std::string(what);
    return false;
  }

  std::optional<base::Error> Error() const {
    if (syntax_) return base::Error(*syntax_);
    if (mismatch_) return base::Error(*mismatch_);
    return std::nullopt;
  }

 private:
  bool setNumber(std::int64_t v, const char* type) {
    if (depth_ == 1 && member_) {
      if (member_->number) {
        item_.*(member_->number) = v;
        member_ = nullptr;
        return true;
      }
      return mismatch(type);
    }
    return depth_ == 0 ? mismatch(type) : true;
  }

  bool open(const char* type) {
    // The line itself must be an object; a member of the table must not be one.
    if ((depth_ == 0 && std::string_view(type) != "object") || (depth_ == 1 && member_)) {
      mismatch(type);
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  // Notes the first value of the wrong type; the line is an error, but its syntax is still
  // checked to the end.
  bool mismatch(const std::string& type) {
    if (depth_ > 1) return true;  // inside a nested value of a member passed over
    if (depth_ == 1 && !member_) return true;
    if (!mismatch_) {
      if (depth_ == 0) {
        mismatch_ = fmt::format("cannot decode JSON {} into a WebSphere Commerce log line", type);
      } else {
        mismatch_ = fmt::format("cannot decode JSON {} into member \"{}\" ({})", type,
                                member_->name, member_->text ? "string" : "64-bit integer");
      }
    }
    member_ = nullptr;
    return true;
  }

  Item& item_;
  int depth_ = 0;
  const Member* member_ = nullptr;  // the member whose value comes next, if one of the table
  std::optional<std::string> syntax_;
  std::optional<std::string> mismatch_;
};

}  // namespace

std::expected<WebsphereCommerceLogItem, base::Error> DecodeWebsphereCommerceLine(
    std::string_view line) {
  Item item;
  ItemSax sax(item);
  json::sax_parse(line.begin(), line.end(), &sax);
  if (auto error = sax.Error()) return std::unexpected(std::move(*error));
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
