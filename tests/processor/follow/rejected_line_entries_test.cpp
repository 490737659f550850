// An endless bad line must not make an endless entry: every log source quotes the line it
// rejects cut to 1 KiB, followed by its full length.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "processor/follow/regexp_log_capture.h"
#include "processor/formats/apache_text_parser.h"
#include "processor/formats/log_format_matcher.h"
#include "processor/formats/ltsv_parser.h"

namespace kiv::processor {
namespace {

TEST(RejectedLineEntriesTest, QuoteTheLineCutToOneKibibyte) {
  const std::string line(100 * 1024, 'x');
  const std::string tail = "\u2026 (102400 bytes)";
  auto nginx = LogFormatMatcher::Build("$remote_addr [$time_local] \"$request\"");
  ASSERT_TRUE(nginx);
  auto regexp = RegexpLogCapture::Make("/nonexistent.log", R"(^(\d+) (\S+)$)", "a,b");
  ASSERT_TRUE(regexp);
  struct Case {
    const char* source;
    std::function<std::string()> reject;
    int quotes;  // how often the entry quotes the line
  };
  const std::vector<Case> cases = {
      {"apache", [&] { return ParseApacheText(line).error().text; }, 1},
      {"ltsv", [&] { return ParseLtsv(line).error().text; }, 2},
      {"nginx", [&] { return nginx->Match(line).error().text; }, 1},
      {"regexp", [&] { return (*regexp)->Parse(line).error().text; }, 1},
  };
  for (const Case& c : cases) {
    const std::string entry = c.reject();
    // The quoted line, cut, and the entry's own text (the nginx entry names its pattern).
    EXPECT_LE(entry.size(), c.quotes * (1024 + tail.size()) + 512) << c.source;
    EXPECT_NE(entry.find(std::string(1024, 'x') + tail), std::string::npos) << c.source;
    EXPECT_EQ(entry.find(std::string(1025, 'x')), std::string::npos) << c.source;
  }
}

}  // namespace
}  // namespace kiv::processor
