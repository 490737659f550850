#include "config/option_table.h"

#include <fmt/format.h>

#include <chrono>
#include <type_traits>
#include <vector>

namespace kiv::config {
namespace {

using std::chrono::seconds;

template <typename T>
constexpr OptionType optionType() {
  if constexpr (std::is_same_v<T, bool>) {
    return OptionType::Bool;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return OptionType::Int;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return OptionType::Text;
  } else {
    static_assert(std::is_same_v<T, base::Duration>,
                  "a Config field is bool, int64, text or duration");
    return OptionType::Duration;
  }
}

// An option of type T with its default; field is what a value given for it fills, none when
// null.
template <typename T, typename Default>
Option option(std::string name, const Default& def, std::string help, T Config::*field = nullptr) {
  FieldRef ref;
  if (field != nullptr) ref = field;
  return {std::move(name), optionType<T>(), OptionValue(std::in_place_type<T>, def),
          std::move(help), ref};
}

std::vector<Option> makeOptions() {
#define KIV_FIELD_OPTION(type, Field, key, def, help) option<type>(key, def, help, &Config::Field),
#define KIV_NO_OPTION(...)
  std::vector<Option> options = {
      KIV_CONFIG_FIELDS(KIV_FIELD_OPTION, KIV_FIELD_OPTION, KIV_NO_OPTION)};
#undef KIV_NO_OPTION
#undef KIV_FIELD_OPTION

  // The options that fill no field under their own name.
  options.push_back(
      option<std::string>("access-watch-key", "", "API key for an outside web service (unused)"));
  options.push_back(option<std::string>("config", "", "The location of the TOML config file"));
  // Its name is the key of no field, so its default fills nothing; only a value given on the
  // command line reaches ResetLiveCaptureAfter, over the field's own key.
  options.push_back(option<base::Duration>("reset-live-cap-after", seconds(613),
                                           "reset the live capture setup after this amount of time",
                                           &Config::ResetLiveCaptureAfter));
  // Command line only: the entry point checks the configuration instead of starting.
  options.push_back(option<bool>(
      "check-config", false,
      "Check the configuration, report every problem and exit (status 0 when there is none)"));
  return options;
}

}  // namespace

std::span<const Option> Options() {
  static const std::vector<Option> options = makeOptions();
  return options;
}

const Option* FindOption(std::string_view name) {
  for (const Option& option : Options()) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

std::string_view TypeWord(OptionType type) {
  switch (type) {
    case OptionType::Bool:
      return "bool";
    case OptionType::Int:
      return "int";
    case OptionType::Text:
      return "string";
    case OptionType::Duration:
      return "duration";
  }
  return "";
}

std::string FormatOptionValue(const OptionValue& value) {
  struct Visitor {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(base::Duration d) const { return base::FormatDuration(d); }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace kiv::config
