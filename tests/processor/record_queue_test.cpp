// The queue of encoded record batches between the sources and the publisher: bounded by the
// records it holds, whatever the batches' sizes; batches leave in order; a closed queue takes
// nothing; a stop ends a wait for room without queueing.

#include "processor/record_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "record_reader.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// n records whose Urls are "/<first>", "/<first+1>", ...
data::RecordBatch numbered(int first, int n) {
  std::vector<data::Request> records(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    records[static_cast<std::size_t>(i)].Url = "/" + std::to_string(first + i);
  return testing::BatchOf(records);
}

std::size_t recordsIn(const std::vector<data::RecordBatch>& batches) {
  std::size_t n = 0;
  for (const auto& b : batches) n += b.Count();
  return n;
}

// ReceiveAll lingering up to a minute for atLeast records, where something must end the linger
// long before; the records taken.
std::size_t receiveEndingTheLingerEarly(RecordQueue& queue, std::size_t atLeast) {
  std::vector<data::RecordBatch> out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(queue.ReceiveAll(out, atLeast, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  return recordsIn(out);
}

TEST(RecordQueueTest, TheBoundCountsRecordsNotBatches) {
  struct Case {
    const char* name;
    std::vector<int> queued;  // sizes of the batches queued first, all of which fit
    int next;                 // the size of the batch that must wait
    int freed;                // records taken before it goes in: the first batches' sizes
  };
  const std::vector<Case> cases = {
      {"single records to the bound", std::vector<int>(512, 1), 1, 1},
      {"a batch that would pass the bound", {300, 200}, 13, 300},
      {"larger than the whole bound: waits until empty", {1}, 600, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordQueue queue(512);
    int first = 0;
    for (int n : c.queued) {
      ASSERT_TRUE(queue.Send(numbered(first, n)));
      first += n;
    }
    auto waiting =
        std::async(std::launch::async, [&] { return queue.Send(numbered(first, c.next)); });
    ASSERT_TRUE(Eventually([&] { return queue.BlockedSenders() == 1; }));
    EXPECT_LE(queue.Size(), 512u);

    testing::RecordReader reader(queue);
    for (int i = 0; i < c.freed; ++i) ASSERT_EQ(reader.Receive()->Url, "/" + std::to_string(i));
    ASSERT_TRUE(waiting.get());
    // Every record once, in order.
    for (int i = c.freed; i < first + c.next; ++i) {
      ASSERT_EQ(reader.Receive()->Url, "/" + std::to_string(i));
    }
    EXPECT_EQ(queue.Size(), 0u);
  }
}

TEST(RecordQueueTest, CloseAndStop) {
  RecordQueue queue(4);
  ASSERT_TRUE(queue.Send(numbered(0, 4)));
  // A stop ends the wait for room; the batch is not queued.
  std::stop_source stop;
  auto waiting =
      std::async(std::launch::async, [&] { return queue.Send(numbered(4, 1), stop.get_token()); });
  ASSERT_TRUE(Eventually([&] { return queue.BlockedSenders() == 1; }));
  stop.request_stop();
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(queue.Size(), 4u);

  // Closed: nothing is taken, what is there still comes out, then nothing.
  queue.Close();
  EXPECT_FALSE(queue.Send(numbered(5, 1)));
  std::vector<data::RecordBatch> out;
  ASSERT_TRUE(queue.ReceiveAll(out, 64, 1s));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Count(), 4u);
  EXPECT_FALSE(queue.ReceiveAll(out));
  EXPECT_FALSE(queue.Receive());
}

TEST(RecordQueueTest, ALingeringReceiverTakesWhatCameMeanwhile) {
  RecordQueue queue(512);
  ASSERT_TRUE(queue.Send(numbered(0, 1)));
  std::jthread sender([&] {
    std::this_thread::sleep_for(20ms);
    queue.Send(numbered(1, 63));
  });
  std::vector<data::RecordBatch> out;
  // Waits up to a long linger, but only until 64 records are there.
  ASSERT_TRUE(queue.ReceiveAll(out, 64, 30s));
  EXPECT_EQ(recordsIn(out), 64u);
}

// What ends a linger before its time: too few records end it only when it is over; a full
// queue, a sender waiting for room and a close end it at once.
TEST(RecordQueueTest, WhatEndsALinger) {
  {  // too few: what is there is taken once the linger is over
    RecordQueue queue(16);
    ASSERT_TRUE(queue.Send(numbered(0, 1)));
    std::vector<data::RecordBatch> out;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(queue.ReceiveAll(out, 4, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(recordsIn(out), 1u);
  }
  {  // a full queue is enough, whatever was asked for
    RecordQueue queue(2);
    ASSERT_TRUE(queue.Send(numbered(0, 2)));
    EXPECT_EQ(receiveEndingTheLingerEarly(queue, 100), 2u);
  }
  {  // a batch waiting for room comes in only once the receiver has taken what is there
    RecordQueue queue(4);
    ASSERT_TRUE(queue.Send(numbered(0, 1)));
    std::jthread sender([&] { EXPECT_TRUE(queue.Send(numbered(1, 4))); });
    EXPECT_EQ(receiveEndingTheLingerEarly(queue, 4), 1u);
    EXPECT_EQ(receiveEndingTheLingerEarly(queue, 4), 4u);
  }
  {  // closed
    RecordQueue queue(16);
    ASSERT_TRUE(queue.Send(numbered(0, 1)));
    std::jthread closer([&] {
      std::this_thread::sleep_for(20ms);
      queue.Close();
    });
    EXPECT_EQ(receiveEndingTheLingerEarly(queue, 8), 1u);
    std::vector<data::RecordBatch> out;
    EXPECT_FALSE(queue.ReceiveAll(out, 8, 60s));
  }
}

}  // namespace
}  // namespace kiv::processor
