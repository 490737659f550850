/*
 * Builds the program's display name from its start path and formats the version line.
 */
#include "config/program_info.h"

#include <fmt/format.h>

namespace kiv::config {

std::string ProgramName(const char* argv0) {
  // Null and empty paths both yield "."; the loop keeps one character, so "//" still reduces to
  // "/".
  std::string_view path = argv0 == nullptr ? "" : argv0;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string VersionLine(std::string_view program, std::string_view version,
                        std::string_view buildTime) {
  return fmt::format("{} {}, built on {}\n", program, version, buildTime);
}

}  // namespace kiv::config
