// How far each followed file is published, from what the publisher tells the tracker: with
// JetStream the acknowledgements come in any order and a file moves on only past records whose
// earlier ones are all acknowledged; with core NATS a flush confirms what was handed over before
// it. A record not published stops its file there.

#include "app/published_positions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kiv::app {
namespace {

using Report = PublishedPositions::Report;

// The report the tracker sends now, sorted by file; nothing when it has nothing new to tell.
std::optional<Report> reportOf(PublishedPositions& positions) {
  base::Channel<Report> published(1);
  positions.ReportTo(published);
  auto report = published.TryReceive();
  if (report)
    std::sort(report->begin(), report->end(), [](auto& a, auto& b) { return a.file < b.file; });
  return report;
}

TEST(PublishedPositionsTest, JetStreamMovesPastWhatIsAcknowledgedWithEverythingBefore) {
  struct Case {
    std::string name;
    std::vector<data::FilePosition> acknowledged;
    std::optional<data::FilePosition> lost;
    std::optional<Report> want;
  };
  const std::vector<Case> cases = {
      {"in order", {{1, 10}, {1, 20}}, std::nullopt, Report{{1, 20}}},
      {"out of order, an earlier one still waits",
       {{1, 30}, {1, 10}},
       std::nullopt,
       Report{{1, 10}}},
      {"all, in any order",
       {{1, 40}, {2, 15}, {1, 20}, {1, 10}, {2, 5}, {1, 30}},
       std::nullopt,
       Report{{1, 40}, {2, 15}}},
      {"a lost record stops its file",
       {{1, 10}, {1, 30}, {1, 40}, {2, 5}, {2, 15}},
       data::FilePosition{1, 20},
       Report{{1, 10}, {2, 15}}},
      {"nothing acknowledged", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishedPositions positions;
    // A record of no followed file among them is left out.
    positions.Expect(std::vector<data::FilePosition>{{1, 10}, {1, 20}, {2, 5}, {}, {1, 30}});
    positions.Expect(std::vector<data::FilePosition>{{1, 40}, {2, 15}});
    if (c.lost) positions.Lost(*c.lost);
    positions.EndBatch();
    for (const auto& position : c.acknowledged) positions.Acknowledged(position);
    EXPECT_EQ(reportOf(positions), c.want);
    // Told once: nothing moved since.
    EXPECT_EQ(reportOf(positions), std::nullopt);
  }
}

TEST(PublishedPositionsTest, CoreNatsConfirmsWhatWasHandedBeforeTheFlush) {
  PublishedPositions positions;
  positions.Handed({1, 10});
  positions.Handed({1, 20});
  positions.Handed({2, 5});
  positions.EndBatch();
  const Report beforeFlush = positions.Unconfirmed();
  positions.Handed({1, 30});
  positions.EndBatch();
  positions.Confirm(beforeFlush);
  EXPECT_EQ(reportOf(positions), (Report{{1, 20}, {2, 5}}));

  // A record of file 2 is lost: that file moves no more, file 1 does.
  positions.Lost({2, 15});
  positions.Handed({2, 25});
  positions.EndBatch();
  EXPECT_TRUE(positions.HandedUnconfirmed());
  positions.Confirm(positions.Unconfirmed());
  EXPECT_EQ(reportOf(positions), (Report{{1, 30}, {2, 5}}));
  EXPECT_FALSE(positions.HandedUnconfirmed());

  // A connection ended perhaps without sending what it held: what was handed over and not
  // confirmed, and a run under way meanwhile, stop their files where they are.
  positions.Handed({1, 40});
  positions.EndBatch();
  positions.Handed({3, 7});
  positions.LoseUnconfirmed();
  positions.EndBatch();
  positions.Handed({1, 50});
  positions.Handed({3, 9});
  positions.EndBatch();
  EXPECT_FALSE(positions.HandedUnconfirmed());
  EXPECT_EQ(reportOf(positions), std::nullopt);
}

}  // namespace
}  // namespace kiv::app
