#pragma once
// The command-line options: one row per option with its name, type, default, help text and
// the Config field a value given for it fills. The rows are made from the field list of
// config.h, in its order, followed by the options that fill no field under their own name.
// The command-line parser, the usage text and the key resolution all read this one table.
//
// An option's name is also a key under which the file and the environment give a value, and
// its default is that key's value of last resort. access-watch-key and config fill nothing;
// check-config fills nothing either and is read by the entry point from the command line;
// reset-live-cap-after fills ResetLiveCaptureAfter only when given on the command line, since
// that field's key is another.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/duration.h"
#include "config/config.h"

namespace kiv::config {

enum class OptionType { Bool, Int, Text, Duration };

// A typed option value; the alternative matches the option's type.
using OptionValue = std::variant<bool, std::int64_t, std::string, base::Duration>;

// A Config field of one of the four types; monostate when an option fills no field.
using FieldRef = std::variant<std::monostate, bool Config::*, std::int64_t Config::*,
                              std::string Config::*, base::Duration Config::*>;

struct Option {
  std::string name;
  OptionType type;
  OptionValue defaultValue;
  std::string help;
  FieldRef field;  // what a value given for the option fills; monostate for nothing
};

// The table, in declaration order. The rows live as long as the program.
std::span<const Option> Options();

// The row named exactly name (names are case-sensitive on the command line); null if none.
const Option* FindOption(std::string_view name);

// The type word of the usage text and of messages: "bool", "int", "string", "duration".
std::string_view TypeWord(OptionType type);

// A value in its usage-text form: true, 8192, eth0 (unquoted), 10m13s.
std::string FormatOptionValue(const OptionValue& value);

}  // namespace kiv::config
