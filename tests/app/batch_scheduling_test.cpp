#include "app/batch_scheduling.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace kiv::app {
namespace {

int policyOf(auto&& body) {
  int policy = -1;
  std::thread([&] {
    body();
    policy = sched_getscheduler(0);
  }).join();
  return policy;
}

void setPolicy(int policy) {
  const sched_param param{.sched_priority = 0};
  ASSERT_EQ(sched_setscheduler(0, policy, &param), 0);
}

// Each case runs on a thread of its own, so the test process keeps its policy.
TEST(BatchScheduling, NormalThreadsBecomeBatchAndPassItOn) {
  EXPECT_EQ(policyOf([] {
              setPolicy(SCHED_OTHER);
              ScheduleAsBatchWork();
            }),
            SCHED_BATCH);
  // A thread started afterwards inherits the policy.
  int child = -1;
  std::thread([&] {
    setPolicy(SCHED_OTHER);
    ScheduleAsBatchWork();
    std::thread([&] { child = sched_getscheduler(0); }).join();
  }).join();
  EXPECT_EQ(child, SCHED_BATCH);
}

TEST(BatchScheduling, AnOperatorsPolicyIsKept) {
  EXPECT_EQ(policyOf([] {
              setPolicy(SCHED_IDLE);
              ScheduleAsBatchWork();
            }),
            SCHED_IDLE);
}

}  // namespace
}  // namespace kiv::app
