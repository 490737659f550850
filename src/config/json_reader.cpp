/*
 * Parses JSON text into Settings in two stages: the library builds a document, then fromJson
 * converts each top-level member, calling itself for nested arrays and objects. Parser exceptions
 * become returned errors, with withoutTag trimming their text first. A syntax error and a document
 * that is not an object both end in an error, so no partial settings are returned.
 */
#include <limits>
#include <nlohmann/json.hpp>

#include "config/file_readers.h"

namespace kiv::config {
namespace {

Value fromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    // The parser gives non-negative integers this type, so 8192 arrives here and leaves as an
    // int64. 9223372036854775808, one past the int64 maximum, becomes a double instead of wrapping
    // negative.
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(u));
      }
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      ValueList list;
      for (const auto& item : j) list.push_back(fromJson(item));
      return Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      ValueTable table;
      for (const auto& [key, item] : j.items()) table.insert_or_assign(key, fromJson(item));
      return Value(std::move(table));
    }
    // JSON null becomes the Null value, which counts as not given.
    default:
      return Value();
  }
}

// nlohmann prefixes its messages with an internal tag ("[json.exception.parse_error.101] ");
// the reader's message starts after it.
std::string withoutTag(std::string message) {
  if (!message.empty() && message[0] == '[') {
    const auto end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

}  // namespace

std::expected<Settings, base::Error> ReadJsonSettings(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(withoutTag(e.what()));
  }
  if (!doc.is_object()) {
    return base::Fail("the top level of the file is not an object of settings");
  }
  Settings settings;
  for (const auto& [key, item] : doc.items()) settings.insert_or_assign(key, fromJson(item));
  return settings;
}

}  // namespace kiv::config
