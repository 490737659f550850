#include "config/field_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "config/config_dump.h"
#include "config/field_decoder.h"
#include "config_test_helpers.h"

namespace kiv::config {

// Failures show a record as its print-out.
void PrintTo(const Config& config, std::ostream* out) { *out << Dump(config); }

namespace {

// KIV_ + the key in upper case with '-' as '_'.
std::string variableOf(std::string_view key) {
  std::string name = "KIV_";
  for (const char c : key) name += c == '-' ? '_' : static_cast<char>(std::toupper(c));
  return name;
}

// Texts that convert to the field's type.
std::vector<std::string> samplesFor(const FieldRef& field) {
  if (std::holds_alternative<bool Config::*>(field)) return {"true", "false"};
  if (std::holds_alternative<std::int64_t Config::*>(field)) return {"11", "22"};
  if (std::holds_alternative<base::Duration Config::*>(field)) return {"1s", "2s"};
  return {"a", "b"};
}

struct Sample {
  std::string text;
  Config config;  // from with the field set to text
};

// A value for the field that changes the record from; lets each source be told from the one
// below it.
Sample changing(const FieldInfo& info, const Config& from) {
  for (const std::string& text : samplesFor(info.field)) {
    Config config = from;
    EXPECT_TRUE(DecodeField(config, info.field, Value(text), info.key));
    if (!(config == from)) return {text, config};
  }
  ADD_FAILURE() << "no sample changes " << info.name;
  return {"", from};
}

// The line of the print-out that shows the field.
std::string dumpLine(const Config& config, std::string_view name) {
  const std::string start = " " + std::string(name) + ": (";
  std::string found;
  for (const std::string& line : SplitLines(Dump(config))) {
    if (!line.starts_with(start)) continue;
    EXPECT_EQ(found, "") << "two lines for " << name;
    found = line;
  }
  return found;
}

// A field declared once is filled from every source and shown in the print-out: the file's
// key, then the environment over it, then an option on the command line over both.
TEST(FieldTable, EveryFieldIsReachableFromEverySourceAndPrinted) {
  LoadFixture empty;
  empty.write("cwd/dro-kiv.json", "{}");
  const Config defaults = empty.loadConfig();

  for (const FieldInfo& info : Fields()) {
    SCOPED_TRACE(std::string(info.name));
    EXPECT_NE(dumpLine(defaults, info.name), "");
    if (info.key.empty()) {
      // The build's version text is the one field no source may set.
      EXPECT_EQ(info.name, "Version");
      continue;
    }
    const auto option = std::ranges::find(Options(), info.field, &Option::field);
    ASSERT_NE(option, Options().end()) << "no option fills " << info.name;
    const std::string variable = variableOf(info.key);

    const Sample inFile = changing(info, defaults);
    const Sample inEnvironment = changing(info, inFile.config);
    const Sample onCommandLine = changing(info, inEnvironment.config);

    LoadFixture f;
    f.write("cwd/dro-kiv.json", "{\"" + std::string(info.key) + "\": \"" + inFile.text + "\"}");
    EXPECT_EQ(f.loadConfig(), inFile.config) << "file key " << info.key;
    EXPECT_EQ(f.loadConfig({}, {{variable, inEnvironment.text}}), inEnvironment.config)
        << "variable " << variable;
    EXPECT_EQ(f.loadConfig({"--" + option->name + "=" + onCommandLine.text},
                           {{variable, inEnvironment.text}}),
              onCommandLine.config)
        << "option --" << option->name;

    EXPECT_NE(dumpLine(inFile.config, info.name), dumpLine(defaults, info.name))
        << "the print-out does not show the value";
  }
}

}  // namespace
}  // namespace kiv::config
