#pragma once
// Checks of the files a configuration names, for --check-config. Nothing is changed: a file is
// opened for reading and closed again, a followed pattern is expanded against the file system
// as it is at the call. Findings name the option they come from: "requests: open /x: ...".

#include <string>
#include <string_view>

#include "check_report.h"

namespace kiv::cmd {

// An error unless path is a file that can be opened for reading.
void CheckReadableFile(std::string_view option, const std::string& path, CheckReport& report);

// The comma-separated file-name patterns of a followed log: an error for a malformed pattern
// or a matched file that cannot be read; a warning for a pattern that matches nothing now,
// since the follower picks such files up once they appear.
void CheckFollowedFiles(std::string_view option, std::string_view patterns, CheckReport& report);

}  // namespace kiv::cmd
