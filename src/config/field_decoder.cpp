/*
 * Converts a loosely typed setting to the type of the Config field it is meant for. DecodeField
 * finds the field's type from its member pointer and pairs the field with one of four converters,
 * which try the kinds of value in turn; store assigns the result only on success. ToValue goes the
 * other way for option values, so that command line, defaults, environment and file all pass
 * through the same converters.
 */
#include "config/field_decoder.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/format.h"
#include "config/scalar_text.h"

namespace kiv::config {
namespace {

// The names of the types in "expected type ..., got unconvertible type ..." messages.
std::string_view typeName(const Value& value) {
  if (value.get<std::shared_ptr<ValueList>>()) return "[]interface {}";
  if (value.get<std::shared_ptr<ValueTable>>()) return "map[string]interface {}";
  if (value.get<bool>()) return "bool";
  if (value.get<std::int64_t>()) return "int";
  if (value.get<double>()) return "float64";
  return "string";
}

// The converters come here after the scalar kinds they accept have returned, which is how lists
// and tables are refused.
std::unexpected<base::Error> unconvertible(std::string_view name, std::string_view expected,
                                           const Value& value) {
  return base::Fail(fmt::format("'{}' expected type '{}', got unconvertible type '{}'", name,
                                expected, typeName(value)));
}

// The shortest decimal text that reads back as d, never in exponent form: 1.5, 100000000.
std::string plainNumber(double d) {
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest need over 320 places after it. 400 characters hold either with its sign.
  char buf[400];
  const auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, result.ptr);
}

// A float's whole part, if it is representable as int64.
std::expected<std::int64_t, base::Error> wholePart(double d, std::string_view name) {
  // 2^63 is exactly representable; anything at or beyond it in magnitude does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // Checked before the cast, since casting an out-of-range double to an integer is undefined. NaN
  // needs its own test because its comparisons are all false. The lower bound is exclusive, as
  // -2^63 itself fits.
  if (std::isnan(d) || d >= kLimit || d < -kLimit) {
    return base::Fail(
        fmt::format("cannot parse '{}' as int: strconv.ParseInt: parsing {}: "
                    "value out of range",
                    name, base::Quote(plainNumber(d))));
  }
  // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
  return static_cast<std::int64_t>(d);
}

std::expected<bool, base::Error> toBool(const Value& value, std::string_view name) {
  if (const bool* b = value.get<bool>()) return *b;
  if (const std::int64_t* i = value.get<std::int64_t>()) return *i != 0;
  // Compared as a float and not through wholePart, so 0.5 is true and not cut to 0 first.
  if (const double* d = value.get<double>()) return *d != 0;
  if (const std::string* s = value.get<std::string>()) {
    if (s->empty()) return false;
    auto parsed = ParseBoolText(*s);
    if (!parsed) {
      return base::Fail(fmt::format("cannot parse '{}' as bool: {}", name, parsed.error().Text()));
    }
    return *parsed;
  }
  return unconvertible(name, "bool", value);
}

// expectedType appears only in the message for an unconvertible value, so that toDuration can
// reuse this function and still name its own type.
std::expected<std::int64_t, base::Error> toInt(const Value& value, std::string_view name,
                                               std::string_view expectedType) {
  if (const bool* b = value.get<bool>()) return *b ? 1 : 0;
  if (const std::int64_t* i = value.get<std::int64_t>()) return *i;
  if (const double* d = value.get<double>()) return wholePart(*d, name);
  if (const std::string* s = value.get<std::string>()) {
    // An empty text counts as zero instead of being a parse error, matching toBool, where it is
    // false.
    auto parsed = ParseIntText(s->empty() ? std::string_view("0") : std::string_view(*s));
    if (!parsed) {
      return base::Fail(fmt::format("cannot parse '{}' as int: {}", name, parsed.error().Text()));
    }
    return *parsed;
  }
  return unconvertible(name, expectedType, value);
}

std::expected<base::Duration, base::Error> toDuration(const Value& value, std::string_view name) {
  // Text must be handled before the fallback to toInt, which would read it as a plain integer and
  // refuse unit suffixes such as 10s. The other scalar kinds become a count of nanoseconds:
  // 1500000000 is 1.5 seconds.
  if (const std::string* s = value.get<std::string>()) {
    auto parsed = base::ParseDuration(*s);
    if (!parsed) {
      return base::Fail(fmt::format("error decoding '{}': {}", name, parsed.error().Text()));
    }
    return *parsed;
  }
  auto count = toInt(value, name, "time.Duration");
  if (!count) return std::unexpected(count.error());
  return base::Duration{*count};
}

std::expected<std::string, base::Error> toText(const Value& value, std::string_view name) {
  if (const std::string* s = value.get<std::string>()) return *s;
  if (const bool* b = value.get<bool>()) return std::string(*b ? "1" : "0");
  if (const std::int64_t* i = value.get<std::int64_t>()) return fmt::format("{}", *i);
  // Plain notation keeps a large float in a text field readable: 1e8 in the file becomes
  // 100000000.
  if (const double* d = value.get<double>()) return plainNumber(*d);
  return unconvertible(name, "string", value);
}

// Runs the conversion first and touches target only once it has succeeded, which is what leaves a
// field unchanged on failure.
template <typename T, typename Convert>
base::Status store(T& target, Convert convert) {
  auto converted = convert();
  if (!converted) return std::unexpected(converted.error());
  target = std::move(*converted);
  return {};
}

}  // namespace

base::Status DecodeField(Config& config, const FieldRef& field, const Value& value,
                         std::string_view name) {
  if (const auto* f = std::get_if<bool Config::*>(&field)) {
    return store(config.*(*f), [&] { return toBool(value, name); });
  }
  if (const auto* f = std::get_if<std::int64_t Config::*>(&field)) {
    return store(config.*(*f), [&] { return toInt(value, name, "int64"); });
  }
  if (const auto* f = std::get_if<std::string Config::*>(&field)) {
    return store(config.*(*f), [&] { return toText(value, name); });
  }
  if (const auto* f = std::get_if<base::Duration Config::*>(&field)) {
    return store(config.*(*f), [&] { return toDuration(value, name); });
  }
  // A reference holding none of the four types changes nothing and counts as success.
  return {};
}

Value ToValue(const OptionValue& value) {
  struct Visitor {
    Value operator()(bool b) const { return Value(b); }
    Value operator()(std::int64_t i) const { return Value(i); }
    Value operator()(const std::string& s) const { return Value(s); }
    // Passed as an integer, the count goes through toInt in toDuration and comes back exactly,
    // with no detour through duration text.
    Value operator()(base::Duration d) const { return Value(std::int64_t{d.count()}); }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace kiv::config
