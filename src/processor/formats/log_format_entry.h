#pragma once
// LogFormatEntry: the fields of one line matched by a LogFormatMatcher, one value per variable
// of the log format.
//
// Values are views into the matched line and names belong to the matcher: an entry is valid
// only while both the line and the matcher live. An entry can be reused for the next line
// (the matcher overwrites it), which keeps matching free of allocations.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::processor {

class LogFormatEntry {
 public:
  LogFormatEntry() = default;

  // The value of variable name, or the error "field '<name>' does not found in record <entry>"
  // when the format has no such variable.
  std::expected<std::string_view, base::Error> Field(std::string_view name) const;
  // The value of variable name, nullopt when the format has no such variable (no message is
  // composed: for readers to whom a missing variable is just empty).
  std::optional<std::string_view> Find(std::string_view name) const;

  // Number of variables, and the name and value of variable i (names sorted).
  std::size_t Size() const { return values_.size(); }
  std::string_view Name(std::size_t i) const { return (*names_)[i]; }
  std::string_view Value(std::size_t i) const { return values_[i]; }

  // The entry as messages show it: "map[name:value name:value]", sorted by name.
  std::string String() const;

 private:
  friend class LogFormatMatcher;
  const std::vector<std::string>* names_ = nullptr;
  std::vector<std::string_view> values_;
};

// "map[name:value ...]" of name/value pairs already sorted by name. Shared by the entries of
// the nginx-format and the regexp sources so that both write records the same way.
template <typename Pairs>
std::string FieldMapText(const Pairs& pairs) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += ' ';
    first = false;
    out.append(name);
    out += ':';
    out.append(value);
  }
  out += ']';
  return out;
}

}  // namespace kiv::processor
