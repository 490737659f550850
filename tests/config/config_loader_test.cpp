/*
 * Checks how Load turns a dro-kiv file, the environment and the command line into one Config.
 * Tests write files under the fixture's "etc" and "cwd" folders, the first and second search
 * directory, and then ask for the whole LoadResult with load or for the record alone with
 * loadConfig. A missing or broken file ends with status 1, and a command line error or a call for
 * help with status 2. A value from the file or the environment that cannot be converted is
 * reported, but a record still comes back.
 */
#include "config/config_loader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "config/command_line.h"
#include "config_test_helpers.h"

namespace kiv::config {
namespace {

using base::Duration;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The record a file without keys and no options give.
Config defaults() {
  // ResetLiveCaptureAfter is left at zero here: the 10m13s that the usage text shows for its
  // option does not reach the record when nothing is given.
  Config c;
  c.Live = true;
  c.Interface = "eth0";
  c.SnapshotLen = 8192;
  c.Filter = "tcp";
  c.NatsURL = "nats://127.0.0.1:4222";
  c.NatsQueue = "requests";
  c.NatsCA = "/etc/dro-kiv/ca-chain.cert.pem";
  c.Protocol = "http";
  c.SyslogUDPBufferSize = 8388608;
  c.SyslogMaxConnections = 10000;
  c.CaptureBufferSize = 16777216;
  c.Version = "0.2.8";
  return c;
}

// The whole record compared through its print-out; the password is compared apart because the
// print-out masks it.
void expectSame(const Config& actual, const Config& expected) {
  EXPECT_EQ(Dump(actual), Dump(expected));
  EXPECT_EQ(actual.NatsPassword, expected.NatsPassword);
}

TEST(Load, EmptyFileGivesTheOptionDefaults) {
  LoadFixture f;
  // Even an empty configuration needs its file, because Load treats a missing one as fatal.
  f.write("cwd/dro-kiv.json", "{}");
  expectSame(f.loadConfig(), defaults());
}

TEST(Load, FileValuesReplaceDefaultsAndUnknownKeysAreIgnored) {
  LoadFixture f;
  // The last two keys must leave no trace in the record: no-such-key is unknown, and
  // access-watch-key is a declared option that has no field.
  f.write("cwd/dro-kiv.yaml",
          "nats-url: nats://nats.example:4222\n"
          "nats-password: pw\n"
          "hostname: www.example.org\n"
          "pcap-replay: /tmp/x.pcap\n"
          "no-such-key: 1\n"
          "access-watch-key: k\n");
  Config expected = defaults();
  expected.NatsURL = "nats://nats.example:4222";
  expected.NatsPassword = "pw";
  expected.HostName = "www.example.org";
  expected.PcapReplay = "/tmp/x.pcap";
  expectSame(f.loadConfig(), expected);
}

// The missing file wins over the options: --version and --help give the same status and message as
// a start without options, and no help text.
TEST(Load, MissingFileIsFatalEvenForVersionAndHelp) {
  LoadFixture f;
  const std::vector<std::vector<std::string>> commandLines = {{}, {"--version"}, {"--help"}};
  for (const auto& options : commandLines) {
    const LoadResult r = f.load(options);
    EXPECT_FALSE(r.config.has_value());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.standardOutput, "");
    EXPECT_EQ(r.standardError, "fatal error config file: Config File \"dro-kiv\" Not Found in [\"" +
                                   f.searchDirs()[0] + "\" \"" + f.searchDirs()[1] + "\"]\n");
  }
}

TEST(Load, MissingFileMessageListsTheDirectories) {
  // Calls Load without the fixture, with directories that do not exist. They count as places
  // without a file, not as errors of their own, and are listed in search order.
  LoadInput input;
  input.args = {"kiv"};
  input.searchDirs = {"/nonexistent/a", "/nonexistent/b"};
  const LoadResult r = Load(input);
  EXPECT_EQ(r.standardError,
            "fatal error config file: Config File \"dro-kiv\" Not Found in "
            "[\"/nonexistent/a\" \"/nonexistent/b\"]\n");
}

TEST(Load, BrokenFileIsFatal) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"dro-kiv.json", "{\"live\": "},    {"dro-kiv.toml", "live = = true\n"},
      {"dro-kiv.yaml", "live: [true\n"},  {"dro-kiv.properties", "live = \\u12\n"},
      {"dro-kiv.hcl", "live = \"true\n"},
  };
  for (const auto& [name, content] : files) {
    // Each file needs a fresh fixture. In a shared one the broken JSON file, first in the order of
    // extensions, would be read again in each later round.
    LoadFixture f;
    f.write("cwd/" + name, content);
    const LoadResult r = f.load();
    EXPECT_FALSE(r.config.has_value()) << name;
    EXPECT_EQ(r.exitStatus, 1) << name;
    EXPECT_TRUE(r.standardError.starts_with("fatal error config file: While parsing config: "))
        << name << ": " << r.standardError;
  }
}

TEST(Load, SystemDirectoryBeatsWorkingDirectory) {
  LoadFixture f;
  // Within one directory json is tried before yaml, yet the yaml file wins here: a directory is
  // searched for all extensions before the next one is looked at.
  f.write("etc/dro-kiv.yaml", "nats-queue: from-etc-yaml\n");
  f.write("cwd/dro-kiv.json", R"({"nats-queue": "from-cwd-json"})");
  EXPECT_EQ(f.loadConfig().NatsQueue, "from-etc-yaml");
}

TEST(Load, ExtensionsAreTriedInOrder) {
  // One file per extension, each naming itself; removing the winner each time shows the next.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"json", R"({"nats-queue": "json"})"},
      {"toml", "nats-queue = \"toml\"\n"},
      {"yaml", "nats-queue: yaml\n"},
      {"yml", "nats-queue: yml\n"},
      {"properties", "nats-queue = properties\n"},
      {"props", "nats-queue = props\n"},
      {"prop", "nats-queue = prop\n"},
      {"hcl", "nats-queue = \"hcl\"\n"},
  };
  LoadFixture f;
  for (const auto& [extension, content] : files) f.write("cwd/dro-kiv." + extension, content);
  // The table is in search order, so the entry at hand is the winner of its round, and its removal
  // uncovers the next one. After json and toml are gone, for example, yaml must be read.
  for (const auto& [extension, content] : files) {
    EXPECT_EQ(f.loadConfig().NatsQueue, extension);
    std::filesystem::remove(f.searchDirs()[1] + "/dro-kiv." + extension);
  }
}

TEST(Load, DirectoryWithTheFileNameIsPassedOver) {
  LoadFixture f;
  // By its name and place this entry comes first in the search. Load must go on to the second
  // directory instead of failing to read it.
  std::filesystem::create_directories(f.searchDirs()[0] + "/dro-kiv.json");
  f.write("cwd/dro-kiv.toml", "nats-queue = \"toml\"\n");
  EXPECT_EQ(f.loadConfig().NatsQueue, "toml");
}

struct PrecedenceCase {
  std::string name;
  std::string file;  // JSON text
  std::map<std::string, std::string> environment;
  std::vector<std::string> options;
  std::string expectedQueue;
};

TEST(Load, CommandLineBeatsEnvironmentBeatsFileBeatsDefault) {
  // An empty value means different things by source: an empty variable counts as unset and lets
  // the file's "c" through, while --nats-queue= puts an empty string over it. Keys in the file
  // match in any case, but a variable must be spelled in upper case. A null in the file leaves the
  // default in place.
  const PrecedenceCase cases[] = {
      {"default", "{}", {}, {}, "requests"},
      {"file", R"({"nats-queue": "c"})", {}, {}, "c"},
      {"environment over file", R"({"nats-queue": "c"})", {{"KIV_NATS_QUEUE", "b"}}, {}, "b"},
      {"environment over default", "{}", {{"KIV_NATS_QUEUE", "b"}}, {}, "b"},
      {"command line over all",
       R"({"nats-queue": "c"})",
       {{"KIV_NATS_QUEUE", "b"}},
       {"--nats-queue=a"},
       "a"},
      {"command line, separate value", "{}", {}, {"--nats-queue", "a"}, "a"},
      {"last option wins", "{}", {}, {"--nats-queue=a", "--nats-queue=z"}, "z"},
      {"empty variable is unset", R"({"nats-queue": "c"})", {{"KIV_NATS_QUEUE", ""}}, {}, "c"},
      {"empty variable, no file key", "{}", {{"KIV_NATS_QUEUE", ""}}, {}, "requests"},
      {"file key in other case", R"({"NATS-Queue": "c"})", {}, {}, "c"},
      {"null in the file is no value", R"({"nats-queue": null})", {}, {}, "requests"},
      {"variable name is upper case only", "{}", {{"kiv_nats_queue", "b"}}, {}, "requests"},
      {"empty option value is a value", R"({"nats-queue": "c"})", {}, {"--nats-queue="}, ""},
  };
  for (const auto& c : cases) {
    LoadFixture f;
    f.write("cwd/dro-kiv.json", c.file);
    EXPECT_EQ(f.loadConfig(c.options, c.environment).NatsQueue, c.expectedQueue) << c.name;
  }
}

TEST(Load, EnvironmentFillsEveryDeclaredKind) {
  LoadFixture f;
  f.write("cwd/dro-kiv.json", "{}");
  // A variable is named KIV_ plus the key in upper case, with underscores for hyphens. Integers
  // may carry a base prefix, so 0x100 is 256, and "T" is accepted as true.
  const Config c = f.loadConfig({}, {{"KIV_LIVE", "false"},
                                     {"KIV_SNAPSHOT_LENGTH", "0x100"},
                                     {"KIV_SLEEP", "1.5s"},
                                     {"KIV_USE_X_FORWARDED", "T"},
                                     {"KIV_PCAP_REPLAY", "/tmp/a.pcap"}});
  EXPECT_FALSE(c.Live);
  EXPECT_EQ(c.SnapshotLen, 256);
  EXPECT_EQ(c.SleepFor, std::chrono::milliseconds(1500));
  EXPECT_TRUE(c.UseXForwardedAsSource);
  EXPECT_EQ(c.PcapReplay, "/tmp/a.pcap");
}

struct ResetCase {
  std::string name;
  std::string file;
  std::map<std::string, std::string> environment;
  std::vector<std::string> options;
  Duration expected;
};

// The field's key is reset-live-capture-after, but its option is called reset-live-cap-after, so
// the usual precedence holds only in part. The option counts when it is on the command line; its
// default, its variable and its name as a file key fill nothing. The variable of the field's key
// counts only when the file has that key too: 5m alone leaves zero, but over the file's 1h it
// gives five minutes.
TEST(Load, ResetLiveCaptureAfterComesFromItsKeyOrAnExplicitOption) {
  // A duration that is a bare number in the file is taken as nanoseconds, so 2000000000 is two
  // seconds. Text needs a unit.
  const ResetCase cases[] = {
      {"nothing given: zero, not the option's default", "{}", {}, {}, Duration{0}},
      {"variable alone is not consulted",
       "{}",
       {{"KIV_RESET_LIVE_CAPTURE_AFTER", "5m"}},
       {},
       Duration{0}},
      {"file key", R"({"reset-live-capture-after": "1h"})", {}, {}, hours(1)},
      {"variable overrides the file key",
       R"({"reset-live-capture-after": "1h"})",
       {{"KIV_RESET_LIVE_CAPTURE_AFTER", "5m"}},
       {},
       minutes(5)},
      {"file key as bare nanoseconds",
       R"({"reset-live-capture-after": 2000000000})",
       {},
       {},
       seconds(2)},
      {"option beats variable and file",
       R"({"reset-live-capture-after": "1h"})",
       {{"KIV_RESET_LIVE_CAPTURE_AFTER", "5m"}},
       {"--reset-live-cap-after=30s"},
       seconds(30)},
      {"option's own variable fills nothing",
       "{}",
       {{"KIV_RESET_LIVE_CAP_AFTER", "5m"}},
       {},
       Duration{0}},
      {"option's own key in the file fills nothing",
       R"({"reset-live-cap-after": "5m"})",
       {},
       {},
       Duration{0}},
  };
  for (const auto& c : cases) {
    LoadFixture f;
    f.write("cwd/dro-kiv.json", c.file);
    EXPECT_EQ(f.loadConfig(c.options, c.environment).ResetLiveCaptureAfter, c.expected) << c.name;
  }
}

TEST(Load, KeysWithoutFieldsChangeNothing) {
  LoadFixture f;
  f.write("cwd/dro-kiv.json", R"({"config": "/x.toml", "access-watch-key": "k"})");
  // Both options are declared, so they are no unknown flags, but no field takes their values. In
  // particular, none of the paths given for config replaces the file found in the search
  // directories.
  const Config c = f.loadConfig({"--config", "/y.toml", "--access-watch-key=k2"},
                                {{"KIV_CONFIG", "/z.toml"}, {"KIV_ACCESS_WATCH_KEY", "k3"}});
  expectSame(c, defaults());
}

TEST(Load, VersionComesOnlyFromTheCaller) {
  LoadFixture f;
  f.write("cwd/dro-kiv.json", "{}");
  // "version" is the key of ShowVersion; the build's version text is never read from outside.
  const Config c = f.loadConfig({"--version"});
  // Unlike --help, --version does not end the load. It sets this flag, and the record is returned
  // for the caller to act on.
  EXPECT_TRUE(c.ShowVersion);
  EXPECT_EQ(c.Version, "0.2.8");
}

TEST(Load, BooleanOptionTakesNoSeparateValue) {
  LoadFixture f;
  f.write("cwd/dro-kiv.json", "{}");
  // Without "=" the option is true, and the word "false" is left over as a plain word that Load
  // ignores. A boolean can be turned off only in the form --live=false or --live=0.
  EXPECT_TRUE(f.loadConfig({"--live", "false"}).Live);
  EXPECT_FALSE(f.loadConfig({"--live=false"}).Live);
  EXPECT_FALSE(f.loadConfig({"--live=0"}).Live);
  EXPECT_TRUE(f.loadConfig({"--promiscuous"}).Promiscuous);
}

TEST(Load, WordsThatAreNotOptionsAreIgnored) {
  LoadFixture f;
  f.write("cwd/dro-kiv.json", "{}");
  Config expected = defaults();
  // The "--" in the middle matters: "--no-such" and "-x" are ignored because they stand after it,
  // and before it each would end the load with status 2.
  expectSame(f.loadConfig({"stray", "-", "", "--", "--no-such", "-x"}), expected);
  // A value option takes the next word even when it looks like an option.
  expected.Interface = "--live=false";
  // Live stays true in the expected record, since the word was used up as the interface's name.
  expectSame(f.loadConfig({"--interface", "--live=false"}), expected);
}

// Conversion errors: one time-stamped entry on standard error, failed fields zero, others set.
TEST(Load, ConversionErrorsAreReportedAndStartUpGoesOn) {
  LoadFixture f;
  // A list cannot become a string, so nats-queue fails along with the three variables below. The
  // good interface value shows that one failure does not discard the others.
  f.write("cwd/dro-kiv.json", R"({"nats-queue": [1, 2], "interface": "lo"})");
  const LoadResult r =
      f.load({}, {{"KIV_SNAPSHOT_LENGTH", "abc"}, {"KIV_LIVE", "maybe"}, {"KIV_SLEEP", "5"}});
  ASSERT_TRUE(r.config.has_value());
  EXPECT_EQ(r.standardOutput, "");

  // The time stamp changes from run to run, so it is matched by shape and cut off; the rest is
  // compared exactly.
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch stamp;
  ASSERT_TRUE(std::regex_search(r.standardError, stamp, kStamp)) << r.standardError;
  // The entries stand in the byte order of their own text, not in field order: the quote mark
  // comes before "cannot", that before "error", and 'Live' before 'snapshot-length'. The boolean
  // entry names the field, the others the key.
  EXPECT_EQ(r.standardError.substr(stamp.length()),
            "4 error(s) decoding:\n"
            "\n"
            "* 'nats-queue' expected type 'string', got unconvertible type '[]interface {}'\n"
            "* cannot parse 'Live' as bool: strconv.ParseBool: parsing \"maybe\": invalid "
            "syntax\n"
            "* cannot parse 'snapshot-length' as int: strconv.ParseInt: parsing \"abc\": invalid "
            "syntax\n"
            "* error decoding 'sleep': time: missing unit in duration \"5\"\n");

  // A failed field ends at zero and does not fall back to its default: SnapshotLen is 0 and not
  // 8192, Live is false and NatsQueue empty. SleepFor failed too, but its default is zero anyway.
  Config expected = defaults();
  expected.Live = false;
  expected.SnapshotLen = 0;
  expected.NatsQueue = "";
  expected.Interface = "lo";
  expectSame(*r.config, expected);
}

TEST(Load, SingleConversionErrorLeavesTheFieldZero) {
  LoadFixture f;
  f.write("cwd/dro-kiv.json", "{}");
  const LoadResult r = f.load({}, {{"KIV_SNAPSHOT_LENGTH", "abc"}});
  ASSERT_TRUE(r.config.has_value());
  EXPECT_EQ(r.config->SnapshotLen, 0);
  // The blank at the start is the one that ends the time stamp. The heading keeps its "error(s)"
  // form for a count of one.
  EXPECT_TRUE(r.standardError.ends_with(
      " 1 error(s) decoding:\n\n* cannot parse 'snapshot-length' as int: strconv.ParseInt: "
      "parsing \"abc\": invalid syntax\n"))
      << r.standardError;
}

struct CommandLineErrorCase {
  std::vector<std::string> options;
  std::string message;
};

TEST(Load, CommandLineErrorsEndWithStatusTwo) {
  // In "--live --sleep" the boolean takes no word, so --sleep is the option without a value. A
  // single hyphen starts one-letter options, so "-live" fails at its "l". The twenty nines exceed
  // the largest 64-bit integer, 9223372036854775807, and are reported as out of range, not as bad
  // syntax.
  const CommandLineErrorCase cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"--Live"}, "unknown flag: --Live"},
      {{"---live"}, "bad flag syntax: ---live"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--interface"}, "flag needs an argument: --interface"},
      {{"--live", "--sleep"}, "flag needs an argument: --sleep"},
      {{"-x"}, "unknown shorthand flag: \"x\" in -x"},
      {{"-live"}, "unknown shorthand flag: \"l\" in -live"},
      {{"--snapshot-length=abc"},
       "invalid argument \"abc\" for \"--snapshot-length\" flag: strconv.ParseInt: parsing "
       "\"abc\": invalid syntax"},
      {{"--snapshot-length", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--snapshot-length\" flag: "
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {{"--live=maybe"},
       "invalid argument \"maybe\" for \"--live\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"--sleep", "5"},
       "invalid argument \"5\" for \"--sleep\" flag: time: missing unit in duration \"5\""},
      {{"--reset-live-cap-after=1d"},
       "invalid argument \"1d\" for \"--reset-live-cap-after\" flag: time: unknown unit \"d\" "
       "in duration \"1d\""},
  };
  LoadFixture f;
  // A valid file is needed to get as far as the command line errors, since a missing one would end
  // the load with status 1. One fixture serves all cases because none changes the file.
  f.write("cwd/dro-kiv.json", "{}");
  for (const auto& c : cases) {
    const LoadResult r = f.load(c.options);
    EXPECT_FALSE(r.config.has_value()) << c.message;
    EXPECT_EQ(r.exitStatus, 2) << c.message;
    // Standard error gets the message and the usage text, standard output the message alone.
    EXPECT_EQ(r.standardError, c.message + "\n" + UsageText("kiv"));
    EXPECT_EQ(r.standardOutput, c.message + "\n");
  }
}

TEST(Load, HelpEndsWithStatusTwo) {
  // "-hx" ends at the h before the unknown x is looked at, and "--help=yes" shows that a value
  // makes no difference. In the last case --help ends the parsing before --nope, which would
  // otherwise be reported as an unknown flag.
  const std::vector<std::vector<std::string>> commandLines = {
      {"--help"}, {"-h"}, {"-hx"}, {"--help=yes"}, {"--live=false", "--help", "--nope"}};
  LoadFixture f;
  f.write("cwd/dro-kiv.json", "{}");
  for (const auto& options : commandLines) {
    const LoadResult r = f.load(options);
    EXPECT_FALSE(r.config.has_value());
    EXPECT_EQ(r.exitStatus, 2);
    // Here standard error gets the usage text without a message before it, unlike after a command
    // line error. The line that tells why the load ended goes to standard output only.
    EXPECT_EQ(r.standardError, UsageText("kiv"));
    EXPECT_EQ(r.standardOutput, "help requested\n");
  }
}

}  // namespace
}  // namespace kiv::config
