#pragma once
// The fields of Config, in declaration order, made from the field list of config.h: what the
// configuration print-out walks and what the loader resolves, each with the key under which
// the file and the environment give its value.

#include <span>
#include <string>
#include <string_view>

#include "config/option_table.h"

namespace kiv::config {

struct FieldInfo {
  std::string_view name;  // as the print-out shows it: "SnapshotLen"
  FieldRef field;
  // The key in the configuration file ("snapshot-length"); empty for a field that only the
  // program sets.
  std::string_view key;
  // The environment variable of the key, KIV_ + the key in upper case with '-' as '_'
  // ("KIV_SNAPSHOT_LENGTH"); empty with the key.
  std::string environment;
  // The print-out shows a mask in place of a set value.
  bool secret = false;
};

// Every field of Config, in declaration order.
std::span<const FieldInfo> Fields();

}  // namespace kiv::config
