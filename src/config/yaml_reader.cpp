#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <limits>
#include <regex>

#include "config/file_readers.h"
#include "config/scalar_text.h"

namespace kiv::config {
namespace {

bool isNullText(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// A plain (unquoted) scalar takes the type its text reads as: null, boolean, integer, float,
// otherwise text.
Value resolvePlain(const std::string& s) {
  if (isNullText(s)) return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  if (auto i = ParseIntText(s)) return Value(*i);
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?)");
  static const std::regex kSpecial(R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  if (std::regex_match(s, kFloat)) {
    std::string digits;
    for (const char c : s) {
      if (c != '_') digits += c;
    }
    return Value(std::strtod(digits.c_str(), nullptr));
  }
  if (std::regex_match(s, kSpecial)) {
    const bool negative = s[0] == '-';
    if (s.find_first_of("nN") != std::string::npos && s.find_first_of("iI") == std::string::npos) {
      return Value(std::numeric_limits<double>::quiet_NaN());
    }
    return Value(negative ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity());
  }
  return Value(s);
}

Value fromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      // yaml-cpp tags a plain scalar "?"; a quoted one ("!") or explicitly tagged one stays
      // text.
      if (node.Tag() == "?") return resolvePlain(node.Scalar());
      return Value(node.Scalar());
    case YAML::NodeType::Sequence: {
      ValueList list;
      for (const auto& item : node) list.push_back(fromYaml(item));
      return Value(std::move(list));
    }
    case YAML::NodeType::Map: {
      ValueTable table;
      for (const auto& item : node) {
        table.insert_or_assign(item.first.Scalar(), fromYaml(item.second));
      }
      return Value(std::move(table));
    }
    default:
      return Value();
  }
}

}  // namespace

std::expected<Settings, base::Error> ReadYamlSettings(std::string_view text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  Settings settings;
  if (doc.IsNull()) return settings;
  if (!doc.IsMap()) return base::Fail("the top level of the file is not a mapping of settings");
  for (const auto& item : doc) {
    settings.insert_or_assign(item.first.Scalar(), fromYaml(item.second));
  }
  return settings;
}

}  // namespace kiv::config
