#pragma once
// The fields of Config by name, in declaration order: what the configuration print-out walks,
// and the names that conversion messages use for fields matched by their own name.

#include <span>
#include <string_view>

#include "config/option_table.h"

namespace kiv::config {

struct FieldInfo {
  std::string_view name;
  FieldRef field;
};

// Every field of Config, in declaration order.
std::span<const FieldInfo> Fields();

// The name of the field ref points to ("SnapshotLen"); empty for monostate.
std::string_view FieldName(const FieldRef& ref);

}  // namespace kiv::config
