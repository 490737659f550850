/*
 * Checks the print-out that Dump makes of a Config, and the helpers for the program's name,
 * version line and build time. The print-out is held against the field table for its order and
 * against exact lines for its format. The password is masked in it, so other tests that compare
 * records by print-out must compare the password apart.
 */
#include "config/config_dump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "config/field_table.h"
#include "config/program_info.h"
#include "config_test_helpers.h"

namespace kiv::config {
namespace {

TEST(Dump, OneLinePerFieldInDeclarationOrder) {
  Config c;
  c.Live = true;
  c.Interface = "eth0";
  c.SnapshotLen = 8192;
  c.RegexpLogPattern = "a\"b\n";
  // 613 seconds are 10 * 60 + 13, printed as 10m13s.
  c.ResetLiveCaptureAfter = std::chrono::seconds(613);
  c.Version = "0.2.8";
  const std::vector<std::string> got = SplitLines(Dump(c));

  // The opening line and the closing brace make two lines more than there are fields. The
  // assertion stops the test before the loop could index past the end.
  ASSERT_EQ(got.size(), Fields().size() + 2);
  EXPECT_EQ(got.front(), "(config.Config) {");
  EXPECT_EQ(got.back(), "}");
  for (std::size_t i = 0; i < Fields().size(); ++i) {
    EXPECT_TRUE(got[i + 1].starts_with(" " + std::string(Fields()[i].name) + ": (")) << got[i + 1];
  }
  // The length counts the characters before escaping: a, the quote, b and the newline make 4,
  // although six are printed between the quotes. An empty string shows no length.
  const std::vector<std::string> expectedLines = {
      " Live: (bool) true,",
      " Interface: (string) (len=4) \"eth0\",",
      " SnapshotLen: (int64) 8192,",
      " Promiscuous: (bool) false,",
      " NatsUser: (string) \"\",",
      " SleepFor: (duration) 0s,",
      " RegexpLogPattern: (string) (len=4) \"a\\\"b\\n\",",
      " ResetLiveCaptureAfter: (duration) 10m13s,",
      " Version: (string) (len=5) \"0.2.8\",",
  };
  for (const std::string& line : expectedLines) {
    EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << line;
  }
}

TEST(Dump, NeverShowsThePassword) {
  Config c;
  c.NatsPassword = "s3cret-pw";
  const std::string withPassword = Dump(c);
  EXPECT_EQ(withPassword.find("s3cret"), std::string::npos);
  // The password has nine characters, but the line shows eight stars and no (len=9), so its length
  // does not appear either.
  EXPECT_NE(withPassword.find(" NatsPassword: (string) \"********\",\n"), std::string::npos);

  // An empty password is printed as empty, so the print-out still tells whether one is set.
  c.NatsPassword.clear();
  EXPECT_NE(Dump(c).find(" NatsPassword: (string) \"\",\n"), std::string::npos);
}

TEST(ProgramInfo, ProgramNameIsTheLastPathElement) {
  // A trailing slash is dropped before the last element is taken. A path of only a slash stays
  // "/", and an empty one gives ".".
  const std::pair<const char*, std::string> cases[] = {
      {"kiv", "kiv"},
      {"/usr/bin/kiv", "kiv"},
      {"./build/kiv", "kiv"},
      {"/usr/bin/kiv/", "kiv"},
      {"/", "/"},
      {"", "."},
  };
  for (const auto& [argv0, expected] : cases) EXPECT_EQ(ProgramName(argv0), expected) << argv0;
}

TEST(ProgramInfo, VersionLineAndBuildStamp) {
  EXPECT_EQ(VersionLine("kiv", "0.2.8", "2019-11-05T11:40:08+0100"),
            "kiv 0.2.8, built on 2019-11-05T11:40:08+0100\n");
  // The value differs between builds, so only its shape is compared, with a zone offset such as
  // +0100 that has no colon.
  static const std::regex kStamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{4})");
  EXPECT_TRUE(std::regex_match(std::string(BuildTime()), kStamp)) << BuildTime();
}

}  // namespace
}  // namespace kiv::config
