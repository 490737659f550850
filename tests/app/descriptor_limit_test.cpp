#include "app/descriptor_limit.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kiv::app {
namespace {

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit start{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &start), 0);
  // Starts the way a shell often starts a process: a low soft limit under a higher hard one.
  rlimit low = start;
  low.rlim_cur = std::min<rlim_t>(start.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  EXPECT_EQ(RaiseDescriptorLimit(), start.rlim_max);
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, start.rlim_max);
  EXPECT_EQ(now.rlim_max, start.rlim_max);
  // Once raised, a second call changes nothing.
  EXPECT_EQ(RaiseDescriptorLimit(), start.rlim_max);
}

}  // namespace
}  // namespace kiv::app
