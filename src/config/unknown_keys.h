#pragma once
// Keys of the configuration file that kiv does not know. Such a key takes no effect, and the
// usual cause is a typo ("nginx_log" for "nginx-log") that leaves a setting at its default, so
// each one is reported with the nearest known key when there is a close one.
//
// Known keys are the keys of the Config fields and the names of the options that the file may
// give; options that only the command line takes (check-config, reset-live-cap-after) are not.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"

namespace kiv::config {

// One text per unknown key of the file, sorted by key (keys are in lower case):
// "unknown key 'nginx_log' (did you mean 'nginx-log'?)", or without the suggestion when no
// known key is close.
std::vector<std::string> UnknownKeys(const Settings& file);

// The known key nearest to key (compared in lower case), when it is close enough to be a
// likely typo of it: an edit distance of at most a third of the longer of the two, and at
// least one edit.
std::optional<std::string_view> NearestKey(std::string_view key);

}  // namespace kiv::config
