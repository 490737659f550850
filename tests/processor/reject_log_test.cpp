// The bound on entries about rejected input: at most 100 written a second, the rest summed up
// once their second is over, and every reject counted on the metrics page.

#include "processor/reject_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/metrics.h"
#include "processor/channels.h"

namespace kiv::processor {
namespace {

using Clock = RejectLog::Clock;
using std::chrono::milliseconds;

struct Burst {
  int atMs;   // when the burst comes, from the start
  int count;  // rejects in it, all at that moment
};

struct Case {
  const char* name;
  std::vector<Burst> bursts;
  int admitted;
  std::vector<std::string> summaries;  // as taken once a second, then at the end
};

TEST(RejectLogTest, WritesAHundredASecondAndSumsUpTheRest) {
  const std::vector<Case> cases = {
      {"ten in a second", {{0, 10}}, 10, {}},
      {"a thousand in a second",
       {{0, 1000}},
       100,
       {"900 more packets rejected in the last second"}},
      {"spread over seconds",
       {{0, 150}, {500, 50}, {1000, 120}, {2500, 30}},
       // 100 of the first second (150 + 50), 100 of the second, all 30 of the third
       230,
       {"100 more packets rejected in the last second",
        "20 more packets rejected in the last second"}},
      {"a flood", {{0, 12445}}, 100, {"12,345 more packets rejected in the last second"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RejectLog log;
    log.SetNoun("packets");
    const Clock::time_point start{std::chrono::hours(1)};
    const std::uint64_t countedBefore = base::Metrics::Get().Rejected.Value();
    int admitted = 0, total = 0;
    std::vector<std::string> summaries;
    int nextTickMs = 1000;
    for (const Burst& b : c.bursts) {
      // The error logger's ticks that passed before this burst.
      for (; nextTickMs <= b.atMs; nextTickMs += 1000) {
        if (auto s = log.TakeSummary(start + milliseconds(nextTickMs))) summaries.push_back(*s);
      }
      for (int i = 0; i < b.count; ++i) admitted += log.Admit(start + milliseconds(b.atMs));
      total += b.count;
    }
    if (auto s = log.TakeSummary(Clock::time_point::max())) summaries.push_back(*s);
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(summaries, c.summaries);
    EXPECT_EQ(base::Metrics::Get().Rejected.Value() - countedBefore,
              static_cast<std::uint64_t>(total));
  }
}

TEST(RejectLogTest, ASummaryWaitsUntilItsSecondIsOver) {
  RejectLog log;
  log.SetNoun("lines");
  const Clock::time_point start{std::chrono::hours(1)};
  for (int i = 0; i < 105; ++i) log.Admit(start);
  EXPECT_FALSE(log.TakeSummary(start + milliseconds(999)));
  EXPECT_EQ(log.TakeSummary(start + milliseconds(1000)),
            "5 more lines rejected in the last second");
  EXPECT_FALSE(log.TakeSummary(start + milliseconds(2000)));
}

TEST(RejectLogTest, ChannelsSendOnlyAdmittedRejects) {
  Channels channels;
  std::vector<base::Error> got;
  std::jthread logger([&] {
    while (auto e = channels.ErrorChan.Receive()) got.push_back(std::move(*e));
  });
  for (int i = 0; i < 250; ++i) EXPECT_TRUE(channels.Reject(base::Error("bad packet")));
  channels.ErrorChan.Close();
  logger.join();
  // All 250 come within one second on any machine that runs this test at all.
  EXPECT_EQ(got.size(), RejectLog::kEntriesPerSecond);
  EXPECT_EQ(channels.Rejects.TakeSummary(Clock::time_point::max()),
            "150 more inputs rejected in the last second");
}

TEST(QuoteOutsideTest, CutsOutsideTextAtOneKibibyte) {
  const std::string exact(1024, 'a');
  EXPECT_EQ(base::CutOutside(exact), exact);
  EXPECT_EQ(base::QuoteOutside(exact), "\"" + exact + "\"");
  const std::string longer = std::string(1024, 'b') + std::string(100 * 1024, 'c');
  const std::string cut = base::CutOutside(longer);
  EXPECT_EQ(cut, std::string(1024, 'b') + "\u2026 (103424 bytes)");
  EXPECT_EQ(base::QuoteOutside(longer), "\"" + std::string(1024, 'b') + "\"\u2026 (103424 bytes)");
}

}  // namespace
}  // namespace kiv::processor
