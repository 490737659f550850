#pragma once
// The program's name, version line and build stamp.

#include <string>
#include <string_view>

namespace kiv::config {

// The last element of the path the program was started by: "/usr/bin/kiv" -> "kiv".
std::string ProgramName(const char* argv0);

// "<program> <version>, built on <build time>\n".
std::string VersionLine(std::string_view program, std::string_view version,
                        std::string_view buildTime);

// Local date and time of the build with a numeric zone, e.g. 2019-11-05T11:40:08+0100.
// Written at every build (in the kiv_build_stamp library).
const char* BuildTime();

}  // namespace kiv::config
