/*
 * Checks the command line from two sides: the help text that UsageText builds from the declared
 * options, and the words that CommandLine::Parse takes as options or leaves over. The usage tests
 * split the text into lines and read them back, so that order, columns, type words and defaults
 * are all fixed. The parsing test covers words that are no options.
 */
#include "config/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "config_test_helpers.h"

namespace kiv::config {
namespace {

TEST(UsageText, ListsEveryOptionAlphabeticallyInOneColumn) {
  const std::string usage = UsageText("/usr/local/bin/kiv");
  ASSERT_TRUE(usage.ends_with("\n"));
  const std::vector<std::string> all = SplitLines(usage);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0], "Usage of /usr/local/bin/kiv:");

  // Group 1 is the option's name, 3 its type, 4 the padding and 5 the help text. The type is
  // optional because a boolean such as live shows none.
  static const std::regex kLine(R"(^      --([a-z-]+)( (string|int|duration))?( +)(\S.*)$)");
  std::vector<std::string> names;
  std::size_t helpColumn = 0;
  for (std::size_t i = 1; i < all.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(all[i], m, kLine)) << all[i];
    names.push_back(m[1]);
    // The first option sets the column where help begins, and the others must match it. 0 can mean
    // "not set yet", since each line starts with six blanks and two hyphens.
    const auto column = static_cast<std::size_t>(m.position(5));
    if (helpColumn == 0) helpColumn = column;
    EXPECT_EQ(column, helpColumn) << all[i];
    EXPECT_GE(m.length(4), 3) << all[i];
  }
  std::vector<std::string> declared;
  for (const Option& option : Options()) declared.push_back(option.name);
  // Only the declared names are sorted; names keeps the order of the text. Equality therefore
  // proves the order and also that no option is missing or listed twice.
  std::ranges::sort(declared);
  EXPECT_EQ(names, declared);
}

TEST(UsageText, ShowsTypesHelpAndNonZeroDefaults) {
  const std::string usage = UsageText("kiv");
  // The blank after the name keeps an option from matching a longer one that begins with it. An
  // option that is not found gives an empty string, which then fails the comparison of its start.
  auto lineOf = [&](const std::string& option) {
    for (const std::string& line : SplitLines(usage)) {
      if (line.starts_with("      --" + option + " ") || line == "      --" + option) return line;
    }
    return std::string();
  };
  struct Expected {
    std::string option;
    std::string start;  // option column
    std::string end;    // help column
  };
  // A zero default, such as no sleep or an empty password, must leave the help text without a
  // "(default ...)" part. Strings show their default in quotes, numbers and durations do not.
  const Expected cases[] = {
      {"live", "      --live ", " Capture data in real time from a given interface (default true)"},
      {"snapshot-length", "      --snapshot-length int ",
       " Snapshot Length in bytes (default 8192)"},
      {"interface", "      --interface string ",
       " Interface to get packets from (default \"eth0\")"},
      {"nats-ca", "      --nats-ca string ",
       " CA chain for NATS TLS (default \"/etc/dro-kiv/ca-chain.cert.pem\")"},
      {"reset-live-cap-after", "      --reset-live-cap-after duration ",
       " reset the live capture setup after this amount of time (default 10m13s)"},
      {"sleep", "      --sleep duration ",
       " Sleep this long between sending data (only when replaying a file)"},
      {"promiscuous", "      --promiscuous ", " Switch interface into promiscuous mode?"},
      {"nats-password", "      --nats-password string ", " The password for NATS authentication"},
      {"velmora-replay", "      --velmora-replay string ", " Replay a log file of the shop"},
      {"access-watch-key", "      --access-watch-key string ",
       " API key for an outside web service (unused)"},
      {"pcap-replay", "      --pcap-replay string ", " Replay this pcap/pcapng capture file"},
  };
  for (const auto& c : cases) {
    const std::string line = lineOf(c.option);
    EXPECT_TRUE(line.starts_with(c.start)) << line;
    EXPECT_TRUE(line.ends_with(c.end)) << line;
  }
}

// A boolean does not take the next word, so "false" stays in Rest while live is true. The "--"
// itself is dropped and ends the options: "--nope" and "-x" after it are kept as plain words,
// though before it they would be errors. A lone "-" is a plain word as well.
TEST(CommandLine, KeepsWordsThatAreNotOptions) {
  const std::vector<std::string> words = {"a", "--live", "false", "-", "--", "--nope", "-x"};
  const auto parsed = CommandLine::Parse(words);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->Rest(), (std::vector<std::string>{"a", "false", "-", "--nope", "-x"}));
  ASSERT_NE(parsed->Given("live"), nullptr);
  EXPECT_EQ(std::get<bool>(*parsed->Given("live")), true);
  // An option that was not on the command line gives null and not its default "eth0", so a caller
  // can tell the two apart.
  EXPECT_EQ(parsed->Given("interface"), nullptr);
}

}  // namespace
}  // namespace kiv::config
