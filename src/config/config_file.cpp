/*
 * Locates the configuration file on disk and turns it into settings keyed in lower case. The
 * search yields only a path; reading is a second call that picks the parser from that path's
 * extension, loads the whole file and folds the keys of the parser's result. Each step hands its
 * failure back as an error value, and the first failure ends the call.
 */
#include "config/config_file.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/format.h"
#include "base/sys_error.h"
#include "base/unique_file.h"
#include "config/file_readers.h"

namespace kiv::config {
namespace {

// The order is a priority within one directory: json wins over yaml there, but an hcl file in an
// earlier directory wins over a json file in a later one. An extension added here also needs a
// branch in readerFor, or the file is found and then rejected as unsupported.
constexpr std::array<std::string_view, 8> kExtensions = {"json",       "toml",  "yaml", "yml",
                                                         "properties", "props", "prop", "hcl"};

using Reader = std::expected<Settings, base::Error> (*)(std::string_view);

Reader readerFor(std::string_view extension) {
  if (extension == "json") return ReadJsonSettings;
  if (extension == "toml") return ReadTomlSettings;
  if (extension == "yaml" || extension == "yml") return ReadYamlSettings;
  if (extension == "properties" || extension == "props" || extension == "prop") {
    return ReadPropertiesSettings;
  }
  if (extension == "hcl") return ReadHclSettings;
  return nullptr;
}

// Folds ASCII letters only; other bytes, such as those of UTF-8 sequences, pass through unchanged.
std::string lowerCase(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::expected<std::string, base::Error> readWholeFile(const std::string& path) {
  base::UniqueFile file(std::fopen(path.c_str(), "rb"));
  if (!file) return base::Fail(base::PathError("open", path, errno));
  std::string content;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) content.append(buf, n);
  // fread returns 0 both at the end of the file and on an error; only ferror tells a complete file
  // from a truncated read.
  if (std::ferror(file.get())) return base::Fail(base::PathError("read", path, errno));
  return content;
}

}  // namespace

std::span<const std::string_view> ConfigFileExtensions() { return kExtensions; }

std::expected<std::string, base::Error> FindConfigFile(std::string_view baseName,
                                                       std::span<const std::string> dirs) {
  for (const std::string& dir : dirs) {
    for (const std::string_view extension : kExtensions) {
      const std::filesystem::path candidate =
          std::filesystem::path(dir) / fmt::format("{}.{}", baseName, extension);
      std::error_code ec;
      const auto status = std::filesystem::status(candidate, ec);
      // A directory of that name, or one that cannot be examined, is passed over.
      if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        return candidate.string();
      }
    }
  }
  return base::Fail(
      fmt::format("Config File {} Not Found in {}", base::Quote(baseName), base::QuotedList(dirs)));
}

std::expected<Settings, base::Error> ReadConfigFile(const std::string& path) {
  const std::string extension = std::filesystem::path(path).extension().string();
  // extension() keeps the dot, so ".yaml" is cut to "yaml". The empty case is split off because
  // substr(1) on an empty view throws.
  const Reader reader = readerFor(extension.empty() ? "" : std::string_view(extension).substr(1));
  if (reader == nullptr) {
    return base::Fail(fmt::format("Unsupported Config Type {}", base::Quote(extension)));
  }
  auto content = readWholeFile(path);
  if (!content) return std::unexpected(content.error());
  auto settings = reader(*content);
  if (!settings) return base::Fail("While parsing config: " + settings.error().Text());

  // Spellings of one key that differ only in case are the same key; one of them is kept.
  Settings folded;
  // Only top-level keys are folded; keys inside nested tables stay as the file spells them.
  for (auto& [key, value] : *settings) folded.insert_or_assign(lowerCase(key), std::move(value));
  return folded;
}

}  // namespace kiv::config
