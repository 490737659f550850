#include "config/config_loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <span>

#include "config/command_line.h"
#include "config/config_file.h"
#include "config/field_decoder.h"
#include "config/field_table.h"
#include "config/option_table.h"
#include "config/unknown_keys.h"

extern char** environ;

namespace kiv::config {
namespace {

// Messages name a field by its key, except a field whose key is just its own name in lower
// case: that one is matched by its name and named so ("Live").
std::string errorName(const FieldInfo& info) {
  if (info.name.size() == info.key.size() &&
      std::equal(info.name.begin(), info.name.end(), info.key.begin(),
                 [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; })) {
    return std::string(info.name);
  }
  return std::string(info.key);
}

// "2006/01/02 15:04:05 " in local time.
std::string timeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

class Resolver {
 public:
  Resolver(const CommandLine& commandLine, const Settings& file,
           const std::map<std::string, std::string>& environment)
      : commandLine_(commandLine), file_(file), environment_(environment) {}

  // Fills the field from the highest source that has a value for it: an option filling it given
  // on the command line, the environment variable of its key, the file's key, the default of
  // the option named like the key. The environment counts only for a key that an option
  // declares or the file names. A field that no source has is left as it is.
  void resolve(Config& config, const FieldInfo& info) {
    std::optional<Value> value;
    std::string origin;
    if (const OptionValue* given = givenFor(info.field)) {
      value = ToValue(*given);
      origin = "the command line";
    } else if (!info.key.empty()) {
      value = fromKey(info, origin);
    }
    if (!value) return;
    if (auto ok = DecodeField(config, info.field, *value, errorName(info)); !ok) {
      errors_.push_back({ok.error().Text(), std::move(origin)});
    }
  }

  // The single errors, sorted by text.
  std::vector<ConversionError> errors() const {
    std::vector<ConversionError> sorted = errors_;
    std::ranges::sort(sorted, {}, &ConversionError::text);
    return sorted;
  }

 private:
  const OptionValue* givenFor(const FieldRef& field) const {
    for (const Option& option : Options()) {
      if (option.field != field) continue;
      if (const OptionValue* given = commandLine_.Given(option.name)) return given;
    }
    return nullptr;
  }

  // origin is set to where the value comes from.
  std::optional<Value> fromKey(const FieldInfo& info, std::string& origin) const {
    const Option* declaring = FindOption(info.key);
    const auto inFile = file_.find(std::string(info.key));
    const bool fileNamesKey = inFile != file_.end();
    if (const auto env = environment_.find(info.environment);
        (declaring != nullptr || fileNamesKey) && env != environment_.end() &&
        !env->second.empty()) {
      origin = info.environment;
      return Value(env->second);
    }
    if (fileNamesKey && !inFile->second.isNull()) {
      origin = "the configuration file";
      return inFile->second;
    }
    origin = "the default";
    if (declaring != nullptr) return ToValue(declaring->defaultValue);
    return std::nullopt;
  }

  const CommandLine& commandLine_;
  const Settings& file_;
  const std::map<std::string, std::string>& environment_;
  std::vector<ConversionError> errors_;
};

// "%d error(s) decoding:\n\n%s", each error as "* %s" on a line of its own.
std::string combinedErrors(const std::vector<ConversionError>& errors) {
  std::string list;
  for (const ConversionError& e : errors) {
    if (!list.empty()) list += '\n';
    list += "* " + e.text;
  }
  return fmt::format("{} error(s) decoding:\n\n{}", errors.size(), list);
}

LoadResult stop(int status, std::string out, std::string err) {
  LoadResult result;
  result.exitStatus = status;
  result.standardOutput = std::move(out);
  result.standardError = std::move(err);
  return result;
}

}  // namespace

LoadResult Load(const LoadInput& input) {
  // The configuration file comes first: it is required even for --help and --version.
  auto path = FindConfigFile(kConfigBaseName, input.searchDirs);
  if (!path) return stop(1, "", fmt::format("fatal error config file: {}\n", path.error().Text()));
  auto settings = ReadConfigFile(*path);
  if (!settings) {
    return stop(1, "", fmt::format("fatal error config file: {}\n", settings.error().Text()));
  }

  const std::string program = input.args.empty() ? "" : input.args.front();
  const std::span<const std::string> words =
      input.args.empty() ? std::span<const std::string>() : std::span(input.args).subspan(1);
  auto commandLine = CommandLine::Parse(words);
  if (!commandLine) {
    const CommandLineStop& why = commandLine.error();
    if (why.help) return stop(2, "help requested\n", UsageText(program));
    return stop(2, why.message + "\n", why.message + "\n" + UsageText(program));
  }

  Config config;
  config.Version = input.version;
  Resolver resolver(*commandLine, *settings, input.environment);
  for (const FieldInfo& info : Fields()) resolver.resolve(config, info);

  LoadResult result;
  const OptionValue* check = commandLine->Given("check-config");
  result.checkConfig = check != nullptr && std::get<bool>(*check);
  result.conversionErrors = resolver.errors();
  // A check reports the errors itself, one problem each.
  if (!result.conversionErrors.empty() && !result.checkConfig) {
    result.standardError = timeStamp() + combinedErrors(result.conversionErrors) + "\n";
  }
  result.configFile = *path;
  result.unknownKeys = UnknownKeys(*settings);
  result.config = std::move(config);
  return result;
}

LoadResult New(std::string_view version, int argc, char** argv) {
  LoadInput input;
  input.version = std::string(version);
  for (int i = 0; i < argc; ++i) input.args.emplace_back(argv[i]);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    input.environment.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  std::error_code ec;
  const std::filesystem::path workingDir = std::filesystem::current_path(ec);
  input.searchDirs = {std::string(kSystemConfigDir), ec ? std::string(".") : workingDir.string()};

  LoadResult result = Load(input);
  std::fwrite(result.standardError.data(), 1, result.standardError.size(), stderr);
  std::fflush(stderr);
  std::fwrite(result.standardOutput.data(), 1, result.standardOutput.size(), stdout);
  std::fflush(stdout);
  if (!result.config) std::exit(result.exitStatus);
  return result;
}

}  // namespace kiv::config
