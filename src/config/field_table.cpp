/*
 * Builds, on first use, the table that links each Config field to its printed name, key,
 * environment variable and secrecy, by expanding the shared field list.
 */
#include "config/field_table.h"

#include <vector>

namespace kiv::config {
namespace {

std::string environmentName(std::string_view key) {
  // Without this, a field with no key would get the bare prefix as its variable name.
  if (key.empty()) return "";
  std::string name = "KIV_";
  for (const char c : key) {
    if (c == '-') {
      name += '_';
    } else if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else {
      name += c;
    }
  }
  return name;
}

FieldInfo field(std::string_view name, FieldRef ref, std::string_view key, bool secret) {
  return {name, ref, key, environmentName(key), secret};
}

std::vector<FieldInfo> makeFields() {
// The stringized Field gives the name and the member pointer carries the type, so the type
// argument goes unused. Each expansion ends in a comma, which the braced list below allows after
// its last element.
#define KIV_PLAIN_FIELD(type, Field, key, ...) field(#Field, &Config::Field, key, false),
#define KIV_SECRET_FIELD(type, Field, key, ...) field(#Field, &Config::Field, key, true),
  return {KIV_CONFIG_FIELDS(KIV_PLAIN_FIELD, KIV_SECRET_FIELD, KIV_PLAIN_FIELD)};
#undef KIV_SECRET_FIELD
#undef KIV_PLAIN_FIELD
}

}  // namespace

std::span<const FieldInfo> Fields() {
  // Built once and kept until the program ends, so spans handed out stay valid.
  static const std::vector<FieldInfo> fields = makeFields();
  return fields;
}

}  // namespace kiv::config
