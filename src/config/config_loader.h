#pragma once
// Building the Config at start-up, and the other pieces the entry point needs.
//
// Load does the whole of it as a function of its inputs (command line, environment, search
// directories) and returns what the process should write and whether it goes on; New runs it
// against the real process and exits on the failures. Each key is resolved, highest first,
// from the command line, the environment (KIV_ + key in upper case, '-' as '_'; empty counts
// as unset; consulted only for keys an option declares or the file names), the configuration
// file and the option's default.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/config_dump.h"
#include "config/program_info.h"

namespace kiv::config {

// The directory searched before the working directory.
inline constexpr std::string_view kSystemConfigDir = "/etc/dro-kiv";
// The configuration file's name without its extension.
inline constexpr std::string_view kConfigBaseName = "dro-kiv";

struct LoadInput {
  std::vector<std::string> args;  // the whole command line, program word first
  std::map<std::string, std::string> environment;
  std::vector<std::string> searchDirs;  // searched in order for the configuration file
  std::string version;
};

// A value that does not convert to its field's type, and where it came from: the command line,
// an environment variable (its name), the configuration file or the default.
struct ConversionError {
  std::string text;  // "cannot parse 'snapshot-length' as int: ..."
  std::string origin;
};

struct LoadResult {
  // Absent when the process must end now, with exitStatus.
  std::optional<Config> config;
  int exitStatus = 0;
  // What the process writes: standard error first, then standard output.
  std::string standardOutput;
  std::string standardError;

  // With config: the configuration file that was read.
  std::string configFile;
  // With config: one warning text per key of the file that kiv does not know (UnknownKeys).
  std::vector<std::string> unknownKeys;
  // With config: the single conversion errors, sorted by text.
  std::vector<ConversionError> conversionErrors;
  // --check-config was given: the entry point checks the configuration instead of starting.
  bool checkConfig = false;
};

// Builds the Config. Failures that end start-up: no configuration file or one that cannot be
// read (status 1, "fatal error config file: ..." on standard error), a wrong option or help
// (status 2, message and usage text). Values that fail to convert do not end it: their
// fields stay zero and, unless the configuration is only checked, one time-stamped entry
// listing the errors goes to standard error.
LoadResult Load(const LoadInput& input);

// Load for this process: argv, the process environment, "/etc/dro-kiv" and the working
// directory. Writes what Load says and exits the process when start-up must end; otherwise
// the result holds the Config.
LoadResult New(std::string_view version, int argc, char** argv);

}  // namespace kiv::config
