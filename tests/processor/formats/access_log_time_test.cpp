/*
 * Runs ParseAccessLogTime over two tables: texts that must convert to an exact number of
 * nanoseconds since 1970, and texts that must be refused with an exact message. A text can fail in
 * three ways, and the second table covers each: it does not fit the layout, it fits but names a
 * value out of range such as 31 February, or it is a real date that nanoseconds in 64 bits cannot
 * hold. The case name goes into the failure messages, since the loops share their assertion lines.
 */
#include "processor/formats/access_log_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kiv::processor {
namespace {

// The table gives seconds and the parser nanoseconds. The latest case, 9223372036 seconds, still
// fits a signed 64-bit integer after this multiplication; one second more would overflow it.
constexpr std::int64_t kSecond = 1'000'000'000;

// The zone offset is subtracted to reach UTC: 11:40:08 +0100 is 10:40:08 UTC, while 29 February
// 23:59:59 -0530 becomes 1 March 05:29:59 UTC.
TEST(AccessLogTimeTest, ValidTimes) {
  struct Case {
    const char* name;
    const char* text;
    std::int64_t wantSeconds;
  } cases[] = {
      {"east of UTC", "05/Nov/2019:11:40:08 +0100", 1572950408},
      {"west of UTC with half hour", "29/Feb/2020:23:59:59 -0530", 1583040599},
      {"epoch", "01/Jan/1970:00:00:00 +0000", 0},
      {"before the epoch", "31/Dec/1969:23:59:59 +0000", -1},
      {"month in any letter case", "05/NOV/2019:11:40:08 +0100", 1572950408},
      {"lower-case month", "05/nov/2019:11:40:08 +0100", 1572950408},
      {"one-digit hour", "05/Nov/2019:1:02:03 +0000", 1572915723},
      {"earliest representable year", "01/Jan/1678:00:00:00 +0000", -9214560000},
      {"latest representable second", "11/Apr/2262:23:47:16 +0000", 9223372036},
  };
  for (const auto& c : cases) {
    auto got = ParseAccessLogTime(c.text);
    // This must be an ASSERT: the next line dereferences got, which is undefined when it holds an
    // error.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
    EXPECT_EQ(*got, c.wantSeconds * kSecond) << c.name;
  }
}

TEST(AccessLogTimeTest, RejectedTimes) {
  // Only the "cannot parse" messages quote the layout. They then give the text left at the point
  // of failure and the layout element expected there, as "19:11:40:08 +0100" against "2006" for a
  // two-digit year.
  const std::string layout = "\"02/Jan/2006:15:04:05 -0700\"";
  struct Case {
    const char* name;
    const char* text;
    std::string want;
  } cases[] = {
      {"no valid date", "31/Feb/2019:11:40:08 +0100",
       "parsing time \"31/Feb/2019:11:40:08 +0100\": day out of range"},
      {"29 February of a common year", "29/Feb/2019:11:40:08 +0100",
       "parsing time \"29/Feb/2019:11:40:08 +0100\": day out of range"},
      {"day zero", "00/Jan/2019:11:40:08 +0100",
       "parsing time \"00/Jan/2019:11:40:08 +0100\": day out of range"},
      {"day past 31", "32/Jan/2019:11:40:08 +0100",
       "parsing time \"32/Jan/2019:11:40:08 +0100\": day out of range"},
      {"hour 24", "05/Nov/2019:24:00:00 +0100",
       "parsing time \"05/Nov/2019:24:00:00 +0100\": hour out of range"},
      {"minute 60", "05/Nov/2019:11:60:08 +0100",
       "parsing time \"05/Nov/2019:11:60:08 +0100\": minute out of range"},
      {"second 60", "05/Nov/2019:11:40:60 +0100",
       "parsing time \"05/Nov/2019:11:40:60 +0100\": second out of range"},
      {"zone minutes 60", "05/Nov/2019:11:40:08 +0160",
       "parsing time \"05/Nov/2019:11:40:08 +0160\": time zone offset minute out of range"},
      {"unknown month", "05/Nox/2019:11:40:08 +0100",
       "parsing time \"05/Nox/2019:11:40:08 +0100\" as " + layout +
           ": cannot parse \"Nox/2019:11:40:08 +0100\" as \"Jan\""},
      {"one-digit day", "5/Nov/2019:11:40:08 +0100",
       "parsing time \"5/Nov/2019:11:40:08 +0100\" as " + layout +
           ": cannot parse \"5/Nov/2019:11:40:08 +0100\" as \"02\""},
      {"two-digit year", "05/Nov/19:11:40:08 +0100",
       "parsing time \"05/Nov/19:11:40:08 +0100\" as " + layout +
           ": cannot parse \"19:11:40:08 +0100\" as \"2006\""},
      {"zone without sign", "05/Nov/2019:11:40:08 0100",
       "parsing time \"05/Nov/2019:11:40:08 0100\" as " + layout +
           ": cannot parse \"0100\" as \"-0700\""},
      {"zone name", "05/Nov/2019:11:40:08 CET",
       "parsing time \"05/Nov/2019:11:40:08 CET\" as " + layout +
           ": cannot parse \"CET\" as \"-0700\""},
      {"missing zone", "05/Nov/2019:11:40:08",
       "parsing time \"05/Nov/2019:11:40:08\" as " + layout + ": cannot parse \"\" as \" \""},
      {"text after the zone", "05/Nov/2019:11:40:08 +0100]",
       "parsing time \"05/Nov/2019:11:40:08 +0100]\": extra text: \"]\""},
      {"empty", "", "parsing time \"\" as " + layout + ": cannot parse \"\" as \"02\""},
      {"beyond 2262", "12/Apr/2262:00:00:00 +0000",
       "parsing time \"12/Apr/2262:00:00:00 +0000\": outside the range of nanoseconds since "
       "1970 (years 1678 to 2262)"},
      {"year 1", "01/Jan/0001:00:00:00 +0000",
       "parsing time \"01/Jan/0001:00:00:00 +0000\": outside the range of nanoseconds since "
       "1970 (years 1678 to 2262)"},
  };
  for (const auto& c : cases) {
    auto got = ParseAccessLogTime(c.text);
    // The streamed *got is evaluated only if the assertion fails, which is when a value exists.
    ASSERT_FALSE(got.has_value()) << c.name << ": parsed as " << *got;
    EXPECT_EQ(got.error().text, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kiv::processor
