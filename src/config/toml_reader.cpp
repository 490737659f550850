/*
 * Parses TOML text into a table and copies it into Settings, fromToml calling itself for arrays
 * and nested tables. Parse exceptions are turned into an error with line and column. Nothing in
 * the result refers to the parsed document.
 */
#include <fmt/format.h>
#include <toml++/toml.h>

#include <sstream>

#include "config/file_readers.h"

namespace kiv::config {
namespace {

Value fromToml(const toml::node& node) {
  if (const auto* s = node.as_string()) return Value(s->get());
  if (const auto* i = node.as_integer()) return Value(static_cast<std::int64_t>(i->get()));
  if (const auto* d = node.as_floating_point()) return Value(d->get());
  if (const auto* b = node.as_boolean()) return Value(b->get());
  if (const auto* a = node.as_array()) {
    ValueList list;
    for (const toml::node& item : *a) list.push_back(fromToml(item));
    return Value(std::move(list));
  }
  if (const auto* t = node.as_table()) {
    ValueTable table;
    for (const auto& [key, item] : *t)
      table.insert_or_assign(std::string(key.str()), fromToml(item));
    return Value(std::move(table));
  }
  // Dates and times are kept as their TOML text.
  std::ostringstream text;
  // Only date, time and date-time nodes get this far; visit supplies the concrete type that the
  // stream operator needs.
  node.visit([&text](const auto& n) { text << n; });
  return Value(text.str());
}

}  // namespace

std::expected<Settings, base::Error> ReadTomlSettings(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return base::Fail(fmt::format("toml: line {}, column {}: {}", e.source().begin.line,
                                  e.source().begin.column, e.description()));
  }
  Settings settings;
  for (const auto& [key, item] : doc) {
    // The copy is needed because key.str() is a view into doc, which is destroyed on return.
    settings.insert_or_assign(std::string(key.str()), fromToml(item));
  }
  return settings;
}

}  // namespace kiv::config
