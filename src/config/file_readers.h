#pragma once
// Readers of the five configuration-file formats. Each takes the whole file text and returns
// its top-level keys as written (the caller folds their case), or the parser's message,
// which the caller reports as "While parsing config: <message>".
//
//   JSON        an object at the top level
//   TOML        a document; tables and arrays are kept as tables and lists
//   YAML        a mapping at the top level (an empty document is empty); plain scalars
//               resolve to booleans, integers, floats and null, quoted ones stay text
//   properties  "key = value", "key: value" or "key value" lines, # and ! comments,
//               backslash escapes and line continuation; every value is text
//   HCL         "key = value" with quoted strings, numbers, booleans, lists and blocks;
//               # and // line comments, /* */ block comments

#include <expected>
#include <string_view>

#include "base/error.h"
#include "config/value.h"

namespace kiv::config {

std::expected<Settings, base::Error> ReadJsonSettings(std::string_view text);
std::expected<Settings, base::Error> ReadTomlSettings(std::string_view text);
std::expected<Settings, base::Error> ReadYamlSettings(std::string_view text);
std::expected<Settings, base::Error> ReadPropertiesSettings(std::string_view text);
std::expected<Settings, base::Error> ReadHclSettings(std::string_view text);

}  // namespace kiv::config
