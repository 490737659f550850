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

extern char** environ;

namespace kiv::config {
namespace {

// Given on the command line, this option sets ResetLiveCaptureAfter over every other source.
constexpr std::string_view kResetOption = "reset-live-cap-after";
// The key of ResetLiveCaptureAfter; no option declares it, so only a file that names it
// (and then the environment) fills the field.
constexpr std::string_view kResetKey = "reset-live-capture-after";

std::string environmentName(std::string_view key) {
  std::string name = "KIV_";
  for (const char c : key) {
    if (c == '-') {
      name += '_';
    } else if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else {
      name += c;
    }
  }
  return name;
}

// Messages name a field by its key, except a field whose key is just its own name in lower
// case: that one is matched by its name and named so ("Live").
std::string errorName(std::string_view key, const FieldRef& field) {
  const std::string_view fieldName = FieldName(field);
  if (fieldName.size() == key.size() &&
      std::equal(fieldName.begin(), fieldName.end(), key.begin(),
                 [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; })) {
    return std::string(fieldName);
  }
  return std::string(key);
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

  // Fills field from the highest source that has key; option is the option declaring key, if
  // any. A field that no source has is left as it is.
  void resolve(Config& config, std::string_view key, const Option* option, const FieldRef& field) {
    const auto inFile = file_.find(std::string(key));
    const bool fileNamesKey = inFile != file_.end();
    std::optional<Value> value;
    if (const OptionValue* given = option ? commandLine_.Given(option->name) : nullptr) {
      value = ToValue(*given);
    } else if (const auto env = environment_.find(environmentName(key));
               (option != nullptr || fileNamesKey) && env != environment_.end() &&
               !env->second.empty()) {
      value = Value(env->second);
    } else if (fileNamesKey && !inFile->second.isNull()) {
      value = inFile->second;
    } else if (option != nullptr) {
      value = ToValue(option->defaultValue);
    }
    if (!value) return;
    if (auto ok = DecodeField(config, field, *value, errorName(key, field)); !ok) {
      errors_.push_back("* " + ok.error().Text());
    }
  }

  // "%d error(s) decoding:\n\n%s" with the errors sorted; empty when there were none.
  std::string combinedErrors() {
    if (errors_.empty()) return "";
    std::ranges::sort(errors_);
    std::string list;
    for (const std::string& e : errors_) {
      if (!list.empty()) list += '\n';
      list += e;
    }
    return fmt::format("{} error(s) decoding:\n\n{}", errors_.size(), list);
  }

 private:
  const CommandLine& commandLine_;
  const Settings& file_;
  const std::map<std::string, std::string>& environment_;
  std::vector<std::string> errors_;
};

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
  for (const Option& option : Options()) {
    if (!std::holds_alternative<std::monostate>(option.field)) {
      resolver.resolve(config, option.name, &option, option.field);
    }
  }
  const FieldRef resetField = &Config::ResetLiveCaptureAfter;
  if (const OptionValue* given = commandLine->Given(kResetOption)) {
    config.ResetLiveCaptureAfter = std::get<base::Duration>(*given);
  } else {
    resolver.resolve(config, kResetKey, nullptr, resetField);
  }

  LoadResult result;
  if (const std::string errors = resolver.combinedErrors(); !errors.empty()) {
    result.standardError = timeStamp() + errors + "\n";
  }
  result.config = std::move(config);
  return result;
}

Config New(std::string_view version, int argc, char** argv) {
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
  return std::move(*result.config);
}

}  // namespace kiv::config
