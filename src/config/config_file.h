#pragma once
// The configuration file: found by base name over a list of directories and a fixed list of
// extensions, and read into Settings with the reader its extension names. Keys come back in
// lower case, since they match without regard to case.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/value.h"

namespace kiv::config {

// The extensions tried in each directory, in order.
std::span<const std::string_view> ConfigFileExtensions();

// The first existing regular file dir/baseName.ext, directories in the order given and
// extensions in the order above. Error: Config File "dro-kiv" Not Found in ["/a" "/b"].
std::expected<std::string, base::Error> FindConfigFile(std::string_view baseName,
                                                       std::span<const std::string> dirs);

// Reads and parses the file. Errors: the read error ("open /x: permission denied") or
// "While parsing config: <the reader's message>".
std::expected<Settings, base::Error> ReadConfigFile(const std::string& path);

}  // namespace kiv::config
