#pragma once
// Conversion of one setting to its Config field. Texts convert as on the command line
// (booleans, integers with base prefixes, durations in the duration syntax); native file
// values convert loosely: a number is a boolean when non-zero, a bare number is nanoseconds
// for a duration, and a boolean or number becomes its text for a text field.

#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/option_table.h"
#include "config/value.h"

namespace kiv::config {

// Writes value into config's field. On failure the field is left as it was and the error
// names the setting as `name`: "cannot parse 'snapshot-length' as int: ...".
base::Status DecodeField(Config& config, const FieldRef& field, const Value& value,
                         std::string_view name);

// The same value as a Value: durations become their count of nanoseconds.
Value ToValue(const OptionValue& value);

}  // namespace kiv::config
