/*
 * Keeps the captured texts of one line by name and converts them only when asked. Field is the one
 * lookup, and IntField and TimeField both go through it, so a missing name gives the same error
 * from each before any conversion is tried.
 */
#include "processor/formats/regexp_log_entry.h"

#include <fmt/format.h>

#include <charconv>

#include "base/format.h"
#include "processor/formats/log_format_entry.h"

namespace kiv::processor {

void RegexpLogEntry::Set(std::string_view name, std::string_view value) {
  auto it = fields_.find(name);
  if (it == fields_.end()) {
    fields_.emplace(std::string(name), std::string(value));
  } else {
    it->second.assign(value);
  }
}

std::expected<std::string_view, base::Error> RegexpLogEntry::Field(std::string_view name) const {
  auto it = fields_.find(name);
  if (it == fields_.end()) {
    return base::Fail(fmt::format("no key '{}' available: {}", name, base::CutOutside(String())));
  }
  // The view points into the stored string, so a later Set of the same name can leave it stale.
  return it->second;
}

std::expected<std::int64_t, base::Error> RegexpLogEntry::IntField(std::string_view name) const {
  auto text = Field(name);
  if (!text) return std::unexpected(text.error());
  // An optional sign and decimal digits, nothing else.
  std::string_view number = *text;
  // std::from_chars accepts a leading '-' but no '+', so the plus is dropped by hand.
  if (number.starts_with('+')) number.remove_prefix(1);
  // Index where the first digit must stand. After a dropped '+' a '-' is no longer a sign: "+-5"
  // leaves "-5" with first 0, and '-' fails the digit test.
  const std::size_t first = !text->starts_with('+') && number.starts_with('-') ? 1 : 0;
  std::int64_t v = 0;
  const bool digitFirst = first < number.size() && number[first] >= '0' && number[first] <= '9';
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (digitFirst && ec == std::errc::result_out_of_range) {
    return base::Fail(
        fmt::format("strconv.ParseInt: parsing {}: value out of range", base::QuoteOutside(*text)));
  }
  if (!digitFirst || ec != std::errc() || end != number.data() + number.size()) {
    return base::Fail(
        fmt::format("strconv.ParseInt: parsing {}: invalid syntax", base::QuoteOutside(*text)));
  }
  return v;
}

std::expected<TimeNs, base::Error> RegexpLogEntry::TimeField(std::string_view name,
                                                             std::string_view layout) const {
  auto text = Field(name);
  if (!text) return std::unexpected(text.error());
  return ParseTimeLayout(layout, *text);
}

std::string RegexpLogEntry::String() const { return FieldMapText(fields_); }

}  // namespace kiv::processor
