#pragma once
// A directory under /tmp that lives as long as the object; removed with everything in it.

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Writes content to Path()/name (creating parent folders) and returns the full path.
  std::string Write(std::string_view name, std::string_view content) const;
  // Full path of name inside the directory, without creating anything.
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty if it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace kiv::testing
