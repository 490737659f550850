#include "processor/receivers/php/server_variables.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace kiv::processor {
namespace {

using nlohmann::json;

// The deepest nesting of arrays and objects in text, strings skipped: checked before the
// parse so that no later walk over the value can run out of stack.
int nestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::string kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

// The decoder's message without its "[json.exception.parse_error.101] " prefix.
std::string withoutPrefix(const std::string& what) {
  const std::size_t start = what.find("] ");
  return start == std::string::npos ? what : what.substr(start + 2);
}

// Running out of text, wherever it happens, reads as it does for other JSON readers.
std::string parseFailure(const json::parse_error& e, std::size_t size) {
  const std::string what = e.what();
  if (e.byte > size || what.find("unexpected end of input") != std::string::npos) {
    return "unexpected end of JSON input";
  }
  return withoutPrefix(what);
}

// Whole seconds or ports: the fraction dropped, or nullopt for a value that is no number or
// that no 64-bit integer holds.
std::optional<std::int64_t> wholeNumber(const json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = std::trunc(v->get<double>());
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::uint32_t port(const json* v) {
  const auto n = wholeNumber(v);
  return n ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n)) : 0;
}

std::int64_t nanoseconds(const json* v) {
  const auto n = wholeNumber(v);
  std::int64_t out = 0;
  if (!n || __builtin_mul_overflow(*n, std::int64_t{1'000'000'000}, &out)) return 0;
  return out;
}

class Members {
 public:
  explicit Members(const json& object) : object_(object) {}

  const json* Find(const char* name) const {
    if (!object_.is_object()) return nullptr;
    const auto it = object_.find(name);
    return it == object_.end() ? nullptr : &*it;
  }

  // A required text member into out; false (with failure_ set) when missing or not a string.
  bool Text(const char* name, std::string& out) {
    const json* v = Find(name);
    if (v == nullptr) return fail(fmt::format("member \"{}\" is missing", name));
    return Optional(name, out);
  }

  // An optional text member: absent leaves out empty, present must be a string.
  bool Optional(const char* name, std::string& out) {
    const json* v = Find(name);
    if (v == nullptr) return true;
    if (!v->is_string()) {
      return fail(fmt::format("member \"{}\" is a {}, not a JSON string", name,
                              v->is_null() ? "null" : kindName(*v)));
    }
    out = v->get_ref<const std::string&>();
    return true;
  }

  const std::string& Failure() const { return failure_; }

 private:
  bool fail(std::string text) {
    if (failure_.empty()) failure_ = std::move(text);
    return false;
  }

  const json& object_;
  std::string failure_;
};

}  // namespace

std::expected<json, std::string> DecodeServerVariables(std::string_view text) {
  if (nestingDepth(text) > kServerVariablesMaxDepth) return std::unexpected("exceeded max depth");
  json value;
  try {
    value = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    return std::unexpected(parseFailure(e, text.size()));
  } catch (const json::exception& e) {
    // A number too large for a 64-bit floating-point value.
    return std::unexpected(withoutPrefix(e.what()));
  }
  if (value.is_null()) return json::object();
  if (!value.is_object()) {
    return std::unexpected(fmt::format("cannot unmarshal {} into an object", kindName(value)));
  }
  return value;
}

std::expected<data::Request, base::Error> RequestFromServerVariables(const json& object) {
  Members m(object);
  data::Request r;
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
  r.PortSrc = port(m.Find("REMOTE_PORT"));
  r.PortDst = port(m.Find("SERVER_PORT"));
  r.CreatedAt = nanoseconds(m.Find("REQUEST_TIME"));
  return r;
}

}  // namespace kiv::processor
