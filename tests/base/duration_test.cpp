/*
 * Runs ParseDuration and FormatDuration over tables of fixed cases and compares exact nanosecond
 * counts and exact texts. The parser has one table of texts it must accept and one of texts it
 * must refuse with a given message. The formatter's expected texts are also read back through the
 * parser, so a parser fault can fail the formatting test too.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kiv::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// One further from zero than kMax. A parser that gathers a positive int64 and negates it at the
// end cannot reach this value, hence the separate cases for the smallest duration.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct ParseCase {
  // Used only in failure messages, to tell the rows apart.
  std::string name;
  std::string input;
  // Rows may be written in hours, minutes or any other unit, because chrono converts implicitly
  // only where no precision is lost.
  Duration expected;
};

// The sign covers the whole sum: "-2m3.4s" is -(120 + 3.4) seconds. Units add up in whatever order
// they come: "10.5s4m" is 10.5 + 240 = 250.5 seconds.
TEST(ParseDuration, AcceptsTheSyntax) {
  // The two long fractions pin the rounding. 0.3333333333333333333h is 1199999999999.99999988 ns
  // and must give 1200000000000, so cutting off exact digits fails; 0.8301034832854775807h is
  // about 2988372539827.72 ns and must give 2988372539827, so rounding to the nearest fails.
  const ParseCase cases[] = {
      {"lone zero", "0", Duration{0}},
      {"signed zero", "-0", Duration{0}},
      {"plus zero", "+0", Duration{0}},
      {"zero with unit", "0s", Duration{0}},
      {"seconds", "613s", seconds(613)},
      {"minutes and seconds", "10m13s", seconds(613)},
      {"negative", "-5s", seconds(-5)},
      {"plus sign", "+5s", seconds(5)},
      {"fraction of an hour", "1.5h", minutes(90)},
      {"trailing point", "5.s", seconds(5)},
      {"leading point", ".5s", milliseconds(500)},
      {"fraction with zeros", "100.00100s", milliseconds(100001)},
      {"nanoseconds", "10ns", nanoseconds(10)},
      {"us", "11us", microseconds(11)},
      {"micro sign", "12\xC2\xB5s", microseconds(12)},
      {"greek mu", "12\xCE\xBCs", microseconds(12)},
      {"milliseconds", "13ms", milliseconds(13)},
      {"units in any order", "10.5s4m", seconds(4 * 60) + milliseconds(10500)},
      {"negative compound", "-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"every unit", "1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"long fraction of an hour is exact", "0.3333333333333333333h", minutes(20)},
      {"fraction keeps nanoseconds", "0.830103483285477580700h", nanoseconds(2988372539827)},
      {"largest", "9223372036854775807ns", nanoseconds(kMax)},
      {"largest in microseconds", "9223372036854775.807us", nanoseconds(kMax)},
      {"largest in parts", "9223372036854ms775us807ns", nanoseconds(kMax)},
      {"smallest", "-9223372036854775808ns", nanoseconds(kMin)},
      {"smallest in microseconds", "-9223372036854775.808us", nanoseconds(kMin)},
  };
  for (const auto& c : cases) {
    const auto got = ParseDuration(c.input);
    // ASSERT leaves the test here, as the next line may not dereference an empty result. The
    // streamed error() is evaluated only on failure, when there is an error to read.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.expected.count()) << c.name;
  }
}

struct ParseErrorCase {
  std::string name;
  std::string input;
  std::string message;
};

// The message quotes the whole input, not just the part at fault. The unit is taken as the full
// run after the number, so "3secs" complains of "secs" and does not stop at a valid "s".
TEST(ParseDuration, RejectsWithTheExactMessage) {
  // The range applies to the sum: in "9223372036854ms775us808ns" each part fits, but together they
  // make 9223372036854775808, one past kMax. In the last row the input holds a real line feed,
  // while the raw string expects the four characters \x0a.
  const ParseErrorCase cases[] = {
      {"empty", "", R"(time: invalid duration "")"},
      {"sign only", "-", R"(time: invalid duration "-")"},
      {"unit only", "s", R"(time: invalid duration "s")"},
      {"point only", ".", R"(time: invalid duration ".")"},
      {"point and unit", "-.s", R"(time: invalid duration "-.s")"},
      {"bare number", "3", R"(time: missing unit in duration "3")"},
      {"bare number after a unit", "1s5", R"(time: missing unit in duration "1s5")"},
      {"unknown unit", "1d", R"(time: unknown unit "d" in duration "1d")"},
      {"unknown long unit", "3secs", R"(time: unknown unit "secs" in duration "3secs")"},
      {"leading blank", " 1s", R"(time: invalid duration " 1s")"},
      {"too many hours", "3000000h", R"(time: invalid duration "3000000h")"},
      {"one past largest", "9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns")"},
      {"one past largest in parts", "9223372036854ms775us808ns",
       R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"one past smallest", "-9223372036854775809ns",
       R"(time: invalid duration "-9223372036854775809ns")"},
      {"control bytes are escaped", "1\n", R"(time: unknown unit "\x0a" in duration "1\x0a")"},
  };
  for (const auto& c : cases) {
    const auto got = ParseDuration(c.input);
    ASSERT_FALSE(got.has_value()) << c.name << " parsed as " << got->count();
    EXPECT_EQ(got.error().Text(), c.message) << c.name;
  }
}

struct FormatCase {
  Duration input;
  std::string expected;
};

// Below one second a single unit with a fraction is used, so 1100 ns is "1.1µs". From one second
// up the text uses h, m and s, and the smaller units stay even when zero: one hour is "1h0m0s".
TEST(FormatDuration, WritesTheShortestText) {
  // The kMin row needs a magnitude of 9223372036854775808, which int64 cannot hold, so the
  // formatter may not simply negate its input.
  const FormatCase cases[] = {
      {Duration{0}, "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(100), "100ms"},
      {milliseconds(3300), "3.3s"},
      {milliseconds(1500), "1.5s"},
      {seconds(613), "10m13s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1), "1h0m0s"},
      {-hours(1), "-1h0m0s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.input), c.expected);
    // What is written reads back as the same duration.
    const auto back = ParseDuration(c.expected);
    // Parses the expected text and not the formatter's output, so a wrong output fails only the
    // comparison above.
    ASSERT_TRUE(back.has_value()) << c.expected;
    EXPECT_EQ(back->count(), c.input.count()) << c.expected;
  }
}

}  // namespace
}  // namespace kiv::base
