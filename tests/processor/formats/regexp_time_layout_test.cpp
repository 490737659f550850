/*
 * Checks ParseTimeLayout from both sides: values that follow a reference-time layout must give an
 * exact count of nanoseconds since 1970, and values that do not must give an exact error text.
 * Both tests walk a table of layout and value pairs. Expected times are built from the start of
 * one day plus the second of that day in UTC, so a zone offset in the value shows up as a shift of
 * that second.
 */
#include "processor/formats/regexp_time_layout.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kiv::processor {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNov5 = 1572912000;  // 2019-11-05 00:00:00 UTC, in seconds

// Each element of a layout, read from a value written in it.
TEST(RegexpTimeLayoutTest, ReadsEveryElement) {
  struct Case {
    const char* layout;
    const char* value;
    // The second of the day is already moved to UTC: 11:40:08 is 42008, and with +0100 it becomes
    // 42008 - 3600 = 38408. An offset west of UTC adds instead, so -01:30:15 gives 42008 + 5415 =
    // 47423.
    std::int64_t wantNs;
  } cases[] = {
      {"02/Jan/2006:15:04:05 -0700", "05/Nov/2019:11:40:08 +0100",
       (kNov5 + 38408) * kNanosPerSecond},
      // Weekday read and ignored, a day padded with a blank, a zone name that counts as UTC.
      {"Mon Jan _2 15:04:05 MST 2006", "Tue Nov  5 11:40:08 CET 2019",
       (kNov5 + 42008) * kNanosPerSecond},
      {"Monday, 02-Jan-06 15:04:05 MST", "Tuesday, 05-Nov-19 11:40:08 GMT",
       (kNov5 + 42008) * kNanosPerSecond},
      {"Jan 2, 2006 at 3:04pm", "Nov 5, 2019 at 11:40pm", (kNov5 + 85200) * kNanosPerSecond},
      {"2006-01-02 03:04PM", "2019-11-05 12:40AM", (kNov5 + 2400) * kNanosPerSecond},
      {"2006-1-2 15 Z07", "2019-11-5 11 +01", (kNov5 + 36000) * kNanosPerSecond},
      {"2006-01-02T15:04:05Z0700", "2019-11-05T11:40:08Z", (kNov5 + 42008) * kNanosPerSecond},
      {"January 2 2006 15 -070000", "November 5 2019 11 +013015",
       (kNov5 + 34185) * kNanosPerSecond},
      {"2006-01-02 15:04:05,999 -07:00:00", "2019-11-05 11:40:08,5 -01:30:15",
       (kNov5 + 47423) * kNanosPerSecond + 500'000'000},
      {"2006-01-02T15:04:05.000Z07:00", "2019-11-05T11:40:08.250+01:00",
       (kNov5 + 38408) * kNanosPerSecond + 250'000'000},
      // A fraction the layout does not show; digits past the ninth are dropped.
      {"2006-01-02 15:04:05", "2019-11-05 11:40:08.123456789123",
       (kNov5 + 42008) * kNanosPerSecond + 123'456'789},
  };
  for (const auto& c : cases) {
    auto got = ParseTimeLayout(c.layout, c.value);
    // A failed parse has no time to read, so the test stops here before the next line dereferences
    // the result.
    ASSERT_TRUE(got.has_value()) << c.layout << ": " << got.error().text;
    EXPECT_EQ(got->time_since_epoch().count(), c.wantNs) << c.layout;
  }
}

// Two shapes of message are pinned. A field that reads well but is out of range names only the
// value and the field, as for February 29 in 2019, which is no leap year. Text that does not fit
// the layout also quotes the layout, the unread rest of the value and the element it failed on.
TEST(RegexpTimeLayoutTest, RejectedValues) {
  struct Case {
    const char* layout;
    const char* value;
    const char* want;
  } cases[] = {
      {"2006-01-02 15:04:05", "2019-11-05 24:00:00",
       R"(parsing time "2019-11-05 24:00:00": hour out of range)"},
      {"2006-01-02 15:04:05", "2019-11-05 11:40:60",
       R"(parsing time "2019-11-05 11:40:60": second out of range)"},
      {"2006-01-02", "2019-02-29", R"(parsing time "2019-02-29": day out of range)"},
      {"2006-01-02T15:04:05Z07:00", "2019-11-05T11:40:08+25:00",
       R"(parsing time "2019-11-05T11:40:08+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05-07:00", "2019-11-05T11:40:08+0100",
       R"(parsing time "2019-11-05T11:40:08+0100" as "2006-01-02T15:04:05-07:00": cannot parse "+0100" as "-07:00")"},
      {"2006-01-02 15:04:05.000", "2019-11-05 11:40:08.25",
       R"(parsing time "2019-11-05 11:40:08.25" as "2006-01-02 15:04:05.000": cannot parse ".25" as ".000")"},
      {"2006 pm", "2019 xm", R"(parsing time "2019 xm" as "2006 pm": cannot parse "xm" as "pm")"},
      {"2006-01-02", "2019-11-05 11:40",
       R"(parsing time "2019-11-05 11:40": extra text: " 11:40")"},
      {"2006-01-02", "1677-01-01",
       R"(parsing time "1677-01-01": outside the range of nanoseconds since 1970 (years 1678 to 2262))"},
  };
  for (const auto& c : cases) {
    auto got = ParseTimeLayout(c.layout, c.value);
    ASSERT_FALSE(got.has_value()) << c.layout << ": " << c.value;
    // The whole text is compared, so any change of wording or quoting in the parser's messages
    // breaks this table.
    EXPECT_EQ(got.error().text, c.want);
  }
}

}  // namespace
}  // namespace kiv::processor
