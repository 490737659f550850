#pragma once
// RegexpLogEntry: the named parts of one line matched by the operator's pattern of the
// regexp-log source, field name to text. Owns its texts; made by RegexpLogCapture::Parse and
// used only while that line is handled.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "processor/formats/regexp_time_layout.h"

namespace kiv::processor {

class RegexpLogEntry {
 public:
  // Stores value under name, replacing an earlier value.
  void Set(std::string_view name, std::string_view value);

  // The value stored under name, or "no key '<name>' available: <entry>".
  std::expected<std::string_view, base::Error> Field(std::string_view name) const;
  // Field, read as a decimal signed 64-bit integer.
  std::expected<std::int64_t, base::Error> IntField(std::string_view name) const;
  // Field, read by a reference-time layout (see regexp_time_layout.h); UTC without a zone.
  std::expected<TimeNs, base::Error> TimeField(std::string_view name,
                                               std::string_view layout) const;

  const std::map<std::string, std::string, std::less<>>& Fields() const { return fields_; }
  // "map[name:value name:value]", sorted by name.
  std::string String() const;

 private:
  std::map<std::string, std::string, std::less<>> fields_;
};

}  // namespace kiv::processor
