#pragma once
// Helpers of the configuration tests: running Load in a temporary directory that stands in
// for the two searched folders, <tmp>/etc (in place of /etc/dro-kiv) and <tmp>/cwd (the
// working directory), and splitting printed text into lines.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_loader.h"
#include "temp_dir.h"

namespace kiv::config {

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LoadFixture {
 public:
  LoadFixture() = default;

  // Writes a file below the temporary directory, e.g. "cwd/dro-kiv.json".
  void write(const std::string& relative, const std::string& content) const {
    dir_.Write(relative, content);
  }

  std::vector<std::string> searchDirs() const { return {dir_.File("etc"), dir_.File("cwd")}; }

  LoadResult load(std::vector<std::string> options = {},
                  std::map<std::string, std::string> environment = {}) const {
    LoadInput input;
    input.args = {"kiv"};
    input.args.insert(input.args.end(), options.begin(), options.end());
    input.environment = std::move(environment);
    input.searchDirs = searchDirs();
    input.version = "0.2.8";
    return Load(input);
  }

  // Load that must succeed without messages; returns the record.
  Config loadConfig(std::vector<std::string> options = {},
                    std::map<std::string, std::string> environment = {}) const {
    LoadResult result = load(std::move(options), std::move(environment));
    if (!result.config) {
      ADD_FAILURE() << "start-up ended with " << result.exitStatus << ": " << result.standardError;
      return {};
    }
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(result.standardOutput, "");
    return *result.config;
  }

 private:
  testing::TempDir dir_;
};

}  // namespace kiv::config
