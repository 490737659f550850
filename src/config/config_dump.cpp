/*
 * Renders a Config as readable text by walking the field table and letting the member pointer
 * stored in each entry pick the type label and the formatting.
 */
#include "config/config_dump.h"

#include <fmt/format.h>

#include "base/format.h"
#include "config/field_table.h"

namespace kiv::config {
namespace {

// The length counts the bytes of s itself, before quoting: abc becomes (len=3) "abc". An empty
// text is just a pair of quotes, with no length.
std::string quotedWithLength(const std::string& s) {
  if (s.empty()) return "\"\"";
  return fmt::format("(len={}) {}", s.size(), base::Quote(s));
}

}  // namespace

std::string Dump(const Config& config) {
  std::string out = "(config.Config) {\n";
  for (const FieldInfo& info : Fields()) {
    std::string typeAndValue;
    if (const auto* f = std::get_if<bool Config::*>(&info.field)) {
      typeAndValue = fmt::format("(bool) {}", config.*(*f));
    } else if (const auto* f = std::get_if<std::int64_t Config::*>(&info.field)) {
      typeAndValue = fmt::format("(int64) {}", config.*(*f));
    } else if (const auto* f = std::get_if<base::Duration Config::*>(&info.field)) {
      typeAndValue = fmt::format("(duration) {}", base::FormatDuration(config.*(*f)));
    } else if (const auto* f = std::get_if<std::string Config::*>(&info.field)) {
      const std::string& text = config.*(*f);
      // An unset secret takes the other branch and prints as an empty text, so the print-out still
      // tells whether one was configured.
      if (info.secret && !text.empty()) {
        // The mask alone: not even the length of the password is shown.
        typeAndValue = fmt::format("(string) {}", base::Quote(kPasswordMask));
      } else {
        typeAndValue = "(string) " + quotedWithLength(text);
      }
    }
    out += fmt::format(" {}: {},\n", info.name, typeAndValue);
  }
  out += "}\n";
  return out;
}

}  // namespace kiv::config
