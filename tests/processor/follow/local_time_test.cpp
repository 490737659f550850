/*
 * Checks the text FormatLocalTime gives for a timespec under several time zones, each set through
 * TZ and tzset before the call because the zone is process-wide state.
 */
#include "processor/follow/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kiv::processor {
namespace {

TEST(LocalTimeTest, Layout) {
  struct Case {
    const char* tz;
    struct timespec t;
    // Trailing zeros of the fraction are dropped: 123000000 ns gives .123, 1 ns gives all nine
    // digits, and 0 ns gives no fraction.
    const char* want;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", {1572950408, 0}, "2019-11-05 11:40:08 +0100 CET"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", {1562319608, 0}, "2019-07-05 11:40:08 +0200 CEST"},
      {"UTC0", {1572950408, 123000000}, "2019-11-05 10:40:08.123 +0000 UTC"},
      {"UTC0", {1572950408, 1}, "2019-11-05 10:40:08.000000001 +0000 UTC"},
      {"<-0330>3:30", {0, 0}, "1969-12-31 20:30:00 -0330 -0330"},
  };
  const char* old = std::getenv("TZ");
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(FormatLocalTime(c.t), c.want) << c.tz;
  }
  if (old) {
    ::setenv("TZ", old, 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace kiv::processor
