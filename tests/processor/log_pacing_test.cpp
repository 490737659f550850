/*
 * Checks how logged times are mapped onto the local clock: the first Due call anchors its logged
 * time to now, and later calls on the same object keep their distance from that anchor.
 */
#include "processor/log_pacing.h"

#include <gtest/gtest.h>

#include <limits>

namespace kiv::processor {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

TEST(LogPacingTest, FirstIsDueNowAndTheOthersKeepTheirDistance) {
  LogPacing pacing;
  const std::int64_t before = NowNanos();
  // The anchor lies between two clock readings, as its exact value cannot be predicted.
  const std::int64_t first = pacing.Due(1'572'950'408'000'000'000);
  EXPECT_GE(first, before);
  EXPECT_LE(first, NowNanos());
  EXPECT_EQ(pacing.Due(1'572'950'409'500'000'000), first + 1'500'000'000);
  // A line logged before the first one is due in the past.
  EXPECT_EQ(pacing.Due(1'572'950'407'000'000'000), first - 1'000'000'000);
}

// Logged times centuries apart stop at the ends of the range instead of wrapping around.
TEST(LogPacingTest, FarTimesSaturate) {
  LogPacing early;
  early.Due(kInt64Min + 5);
  EXPECT_EQ(early.Due(kInt64Max), kInt64Max);
  LogPacing late;
  late.Due(kInt64Max - 5);
  EXPECT_EQ(late.Due(kInt64Min), kInt64Min);
  EXPECT_EQ(SecondsToNanos(10), 10'000'000'000);
  EXPECT_EQ(SecondsToNanos(kInt64Max / 10), kInt64Max);
  EXPECT_EQ(SecondsToNanos(kInt64Min / 10), kInt64Min);
}

}  // namespace
}  // namespace kiv::processor
