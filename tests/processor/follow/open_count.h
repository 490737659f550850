#pragma once
// How many descriptors of this process lead to a file: tells whether a follower still holds it.

#include <filesystem>
#include <string>
#include <system_error>

namespace kiv::testing {

inline int OpenCount(const std::string& path) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) ++n;
  }
  return n;
}

}  // namespace kiv::testing
