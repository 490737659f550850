/*
 * Looks up and prints the fields of a matched line by walking two parallel arrays, the matcher's
 * names and the entry's values, by index.
 */
#include "processor/formats/log_format_entry.h"

#include <fmt/format.h>

#include <utility>

#include "base/format.h"

namespace kiv::processor {

std::optional<std::string_view> LogFormatEntry::Find(std::string_view name) const {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    // names_ is dereferenced only while values_ has elements, so a default-constructed entry,
    // whose names_ is null, yields nullopt.
    if ((*names_)[i] == name) return values_[i];
  }
  return std::nullopt;
}

std::expected<std::string_view, base::Error> LogFormatEntry::Field(std::string_view name) const {
  if (auto value = Find(name)) return *value;
  return base::Fail(
      fmt::format("field '{}' does not found in record {}", name, base::CutOutside(String())));
}

std::string LogFormatEntry::String() const {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(values_.size());
  for (std::size_t i = 0; i < values_.size(); ++i) pairs.emplace_back((*names_)[i], values_[i]);
  return FieldMapText(pairs);
}

}  // namespace kiv::processor
