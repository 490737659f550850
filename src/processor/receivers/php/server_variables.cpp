/*
 * Turns posted text into a request record by two routes that end in the same code.
 * DecodeServerVariables builds a JSON document after WalkNesting has bounded its depth; the quick
 * scanner supplies its own member list instead. The memberOf overloads reduce a member of either
 * source to a MemberValue, and requestFrom reads the record from those, so the rules for required,
 * optional and numeric members exist once and both routes give the same messages.
 */
#include "processor/receivers/php/server_variables.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace kiv::processor {
namespace {

using nlohmann::json;

// A member's value as the record reads it, whichever reader decoded it.
enum class ValueKind { kString, kNumber, kBool, kNull, kArray, kObject };

// The text is a view into the object it was read from, so a MemberValue must not outlive that
// object. A bool keeps only its kind, which is all the failure messages need.
struct MemberValue {
  ValueKind kind = ValueKind::kNull;
  std::string_view text;  // kString
  double number = 0;      // kNumber
};

const char* kindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kString:
      return "string";
    case ValueKind::kNumber:
      return "number";
    case ValueKind::kBool:
      return "bool";
    case ValueKind::kNull:
      return "null";
    case ValueKind::kArray:
      return "array";
    case ValueKind::kObject:
      return "object";
  }
  return "number";
}

// Integers become doubles here too, so those beyond 2^53 may round: 9007199254740993 reads as
// 9007199254740992.
MemberValue valueOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return MemberValue{ValueKind::kString, v.get_ref<const std::string&>(), 0};
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return MemberValue{ValueKind::kNumber, {}, v.get<double>()};
    case json::value_t::boolean:
      return MemberValue{ValueKind::kBool, {}, 0};
    case json::value_t::array:
      return MemberValue{ValueKind::kArray, {}, 0};
    case json::value_t::object:
      return MemberValue{ValueKind::kObject, {}, 0};
    default:
      return MemberValue{ValueKind::kNull, {}, 0};
  }
}

// An empty result means the member is absent, which differs from a member whose value is null:
// that one is present with kind kNull.
std::optional<MemberValue> memberOf(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  return valueOf(*it);
}

std::optional<MemberValue> memberOf(const ScannedServerVariables& object, const char* name) {
  const ScannedMember* m = object.Find(name);
  if (m == nullptr) return std::nullopt;
  using Kind = ScannedMember::Kind;
  switch (m->kind) {
    case Kind::kString:
      return MemberValue{ValueKind::kString, m->text, 0};
    case Kind::kNumber:
      return MemberValue{ValueKind::kNumber, {}, m->number};
    case Kind::kTrue:
    case Kind::kFalse:
      return MemberValue{ValueKind::kBool, {}, 0};
    case Kind::kNull:
      return MemberValue{ValueKind::kNull, {}, 0};
    case Kind::kNested:
      // The scanner fails as a whole when a nested value cannot be read, so the pointer is set for
      // every kNested member it hands out.
      return valueOf(*m->nested);
  }
  return std::nullopt;
}

// The decoder's message without its "[json.exception.parse_error.101] " prefix.
std::string withoutPrefix(const std::string& what) {
  // Cuts after the first "] ", which ends the library's bracketed tag; later brackets in the
  // message stay.
  const std::size_t start = what.find("] ");
  return start == std::string::npos ? what : what.substr(start + 2);
}

// Running out of text, wherever it happens, reads as it does for other JSON readers.
std::string parseFailure(const json::parse_error& e, std::size_t size) {
  const std::string what = e.what();
  // The parser counts characters from 1, so a position beyond size means it ran off the end. This
  // catches an unclosed string, whose message speaks of a missing quote and not of the end of
  // input.
  if (e.byte > size || what.find("unexpected end of input") != std::string::npos) {
    return "unexpected end of JSON input";
  }
  return withoutPrefix(what);
}

// Whole seconds or ports: the fraction dropped, or nullopt for a value that is no number or
// that no 64-bit integer holds.
std::optional<std::int64_t> wholeNumber(const std::optional<MemberValue>& v) {
  if (!v || v->kind != ValueKind::kNumber) return std::nullopt;
  // Truncation goes toward zero: 80.9 gives 80 and -1.9 gives -1. The range test below is negated
  // so that NaN, which fails every comparison, is refused before the cast.
  const double d = std::trunc(v->number);
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::uint32_t port(const std::optional<MemberValue>& v) {
  const auto n = wholeNumber(v);
  // The conversion keeps the low 32 bits: 4294967376 gives 80 and -1 gives 4294967295.
  return n ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n)) : 0;
}

std::int64_t nanoseconds(const std::optional<MemberValue>& v) {
  const auto n = wholeNumber(v);
  std::int64_t out = 0;
  // The largest count of seconds that fits is 9223372036; one more overflows and gives 0, not the
  // wrapped product left in out.
  if (!n || __builtin_mul_overflow(*n, std::int64_t{1'000'000'000}, &out)) return 0;
  return out;
}

// Reads members by name and remembers why a read failed. It holds the object by reference, so the
// object must outlive it; the type of Object picks the memberOf overload.
template <class Object>
class Members {
 public:
  explicit Members(const Object& object) : object_(object) {}

  std::optional<MemberValue> Find(const char* name) const { return memberOf(object_, name); }

  // A required text member into out; false (with failure_ set) when missing or not a string.
  bool Text(const char* name, std::string& out) {
    const auto v = Find(name);
    if (!v) return fail(fmt::format("member \"{}\" is missing", name));
    return text(name, *v, out);
  }

  // An optional text member: absent leaves out empty, present must be a string.
  bool Optional(const char* name, std::string& out) {
    const auto v = Find(name);
    // A member that is present but null fails here, since only absence is excused.
    return !v || text(name, *v, out);
  }

  const std::string& Failure() const { return failure_; }

 private:
  bool text(const char* name, const MemberValue& v, std::string& out) {
    if (v.kind != ValueKind::kString) {
      return fail(fmt::format("member \"{}\" is a {}, not a JSON string", name, kindName(v.kind)));
    }
    // Copies the viewed characters, so the record does not depend on the source object.
    out = v.text;
    return true;
  }

  bool fail(std::string text) {
    // The first failure stays; later ones do not replace it.
    if (failure_.empty()) failure_ = std::move(text);
    return false;
  }

  const Object& object_;
  std::string failure_;
};

}  // namespace

// Counts brackets without matching their kinds, because syntax is the parser's to judge. For
// {"a":[1]} deepest is 2 and open ends at 0. A stray closer can take open below zero, but the
// parser stops at that closer, so the depth it reaches before then is counted in full.
Nesting WalkNesting(std::string_view text, bool stopWhenClosed) {
  Nesting n;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and brackets after it
        // are not counted.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      n.deepest = std::max(n.deepest, ++n.open);
    } else if ((c == ']' || c == '}') && --n.open == 0 && stopWhenClosed) {
      // The closer itself is included: for {"a":1}, followed by more text, end is 7. The count is
      // lowered before stopWhenClosed is tested, so a walk over the whole text stays balanced too.
      n.end = i + 1;
      return n;
    }
  }
  n.end = text.size();
  return n;
}

std::expected<json, std::string> DecodeServerVariables(std::string_view text) {
  // Checked before the parse so that no later walk over the value can run out of stack.
  if (WalkNesting(text, false).deepest > kServerVariablesMaxDepth) {
    return std::unexpected("exceeded max depth");
  }
  json value;
  try {
    // parse_error derives from json::exception, so its handler has to come first for the
    // end-of-text wording to apply.
    value = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    return std::unexpected(parseFailure(e, text.size()));
  } catch (const json::exception& e) {
    // A number too large for a 64-bit floating-point value.
    return std::unexpected(withoutPrefix(e.what()));
  }
  // The empty object is accepted here, but building a record from it then fails on the first
  // required member, REMOTE_ADDR.
  if (value.is_null()) return json::object();
  if (!value.is_object()) {
    return std::unexpected(
        fmt::format("cannot unmarshal {} into an object", kindName(valueOf(value).kind)));
  }
  return value;
}

namespace {

template <class Object>
std::expected<data::Request, base::Error> requestFrom(const Object& object) {
  Members<Object> m(object);
  data::Request r;
  // The chain stops at the first member that fails, so its order decides which one is named: with
  // both addresses missing, the message names REMOTE_ADDR.
  const bool ok =
      m.Text("REMOTE_ADDR", r.IpSrc) && m.Text("SERVER_ADDR", r.IpDst) &&
      m.Optional("HTTP_REFERER", r.Referer) &&
      m.Optional("HTTP_X_FORWARDED_FOR", r.XForwardedFor) && m.Text("REQUEST_URI", r.Url) &&
      m.Text("REQUEST_METHOD", r.Method) && m.Text("SERVER_NAME", r.Host) &&
      m.Text("SERVER_PROTOCOL", r.Protocol) && m.Text("HTTP_USER_AGENT", r.UserAgent) &&
      m.Text("HTTP_CONNECTION", r.Connection) && m.Text("HTTP_ACCEPT", r.Accept) &&
      m.Text("HTTP_ACCEPT_ENCODING", r.AcceptEncoding) &&
      m.Text("HTTP_ACCEPT_LANGUAGE", r.AcceptLanguage) && m.Text("HTTP_COOKIE", r.Cookie);
  if (!ok) return std::unexpected(base::Error(m.Failure()));
  r.Origin = r.IpSrc;
  r.Source = r.IpSrc;
  // Numbers stand outside the chain because they cannot fail the record; a missing or unusable one
  // just leaves 0.
  r.PortSrc = port(m.Find("REMOTE_PORT"));
  r.PortDst = port(m.Find("SERVER_PORT"));
  r.CreatedAt = nanoseconds(m.Find("REQUEST_TIME"));
  return r;
}

}  // namespace

// A value that is not an object does not throw: each lookup finds nothing, and REMOTE_ADDR is
// reported missing.
std::expected<data::Request, base::Error> RequestFromServerVariables(const json& object) {
  return requestFrom(object);
}

// The record owns its texts, so the scanned text may go away once this returns.
std::expected<data::Request, base::Error> RequestFromServerVariables(
    const ScannedServerVariables& object) {
  return requestFrom(object);
}

}  // namespace kiv::processor
