/*
 * Exercises a blocking queue between threads, both with a buffer and with capacity 0, where a
 * sender waits until its value is taken. The tests cover order, blocking when full, the single,
 * batch and timed ways of receiving, closing, and stop tokens. Where a test needs a thread to be
 * blocked, it polls the channel's own counts of waiting senders and receivers before it acts, so
 * the outcome does not hang on thread timing. Values are numbered, so a lost, doubled or reordered
 * one shows up in a plain comparison.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"

namespace kiv::base {
namespace {

using namespace std::chrono_literals;

using kiv::testing::Eventually;

TEST(ChannelTest, HandOverWaitsForTheReceiver) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  // The value is in the channel and its sender waits for somebody to take it.
  ASSERT_TRUE(Eventually([&] { return ch.Size() == 1 && ch.BlockedSenders() == 1; }));
  // Size 1 means the value is already queued, yet Send has not returned: with capacity 0, queueing
  // and returning are separate steps.
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(ChannelTest, HandOversOfSeveralSendersAreTakenInOneBatch) {
  Channel<int> ch(0);
  std::atomic<int> returned{0};
  // Declared after the channel, so the threads are joined before the channel is destroyed.
  std::vector<std::jthread> senders;
  for (int i = 0; i < 3; ++i) {
    // i is copied because the loop changes it while the threads start; the rest outlives them and
    // is shared by reference.
    senders.emplace_back([&, i] {
      EXPECT_TRUE(ch.Send(i));
      ++returned;
    });
  }
  // Capacity 0 does not limit the queue to one value: each of the three senders has its own value
  // in it and waits.
  ASSERT_TRUE(Eventually([&] { return ch.Size() == 3 && ch.BlockedSenders() == 3; }));
  EXPECT_EQ(returned.load(), 0);
  std::vector<int> got;
  ASSERT_TRUE(ch.ReceiveBatch(got));
  senders.clear();  // joins: every sender was released by the one batch
  EXPECT_EQ(returned.load(), 3);
  // The threads queue their values in no fixed order, so only the set of values is compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(ChannelTest, BufferedKeepsOrderAndBlocksWhenFull) {
  Channel<int> ch(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch.Send(i));
  std::atomic<bool> fourth{false};
  std::jthread sender([&] {
    ch.Send(3);
    fourth = true;
  });
  ASSERT_TRUE(Eventually([&] { return ch.BlockedSenders() == 1; }));
  EXPECT_FALSE(fourth.load());
  EXPECT_EQ(ch.Size(), 3u);
  // Taking 0 frees the slot that lets the blocked sender queue 3. The fourth Receive may have to
  // wait for that, but 3 still comes last.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ch.Receive(), i);
  sender.join();
  EXPECT_TRUE(fourth.load());
}

TEST(ChannelTest, OrderHoldsAcrossTheRingsWrapAndBatches) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int values;
  };
  const Case cases[] = {
      {"hand-over", 0, 500},
      {"one slot", 1, 500},
      {"odd capacity, many wraps", 7, 5000},
      {"request queue size", 512, 20000},
  };
  for (const Case& c : cases) {
    Channel<std::string> ch(c.capacity);
    // The producer closes after its last value; that is what ends the loop below, once everything
    // queued has been taken.
    std::jthread producer([&] {
      for (int i = 0; i < c.values; ++i) ch.Send(std::to_string(i));
      ch.Close();
    });
    // Alternate the ways of taking values; together they must see 0, 1, 2, ... exactly once.
    std::vector<std::string> got;
    // Even rounds append a whole batch to got, odd rounds take one value, so each way has to carry
    // on exactly where the other stopped.
    for (int round = 0;; ++round) {
      if (round % 2 == 0) {
        if (!ch.ReceiveBatch(got)) break;
      } else {
        auto v = ch.Receive();
        if (!v) break;
        got.push_back(std::move(*v));
      }
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.values)) << c.name;
    for (int i = 0; i < c.values; ++i) ASSERT_EQ(got[i], std::to_string(i)) << c.name;
  }
}

TEST(ChannelTest, OrderHoldsForEachWayOfTakingAlone) {
  // Batches into an empty vector take the channel's array itself; single receives leave taken
  // values at its start until they are cleared away. Both must keep the order and lose nothing.
  enum class Way { kBatchIntoEmpty, kSingle, kTry };
  struct Case {
    const char* name;
    std::size_t capacity;
    Way way;
  };
  const Case cases[] = {
      {"batches into an empty vector, capacity 7", 7, Way::kBatchIntoEmpty},
      {"batches into an empty vector, capacity 512", 512, Way::kBatchIntoEmpty},
      {"batches into an empty vector, hand-over", 0, Way::kBatchIntoEmpty},
      {"single receives, capacity 7", 7, Way::kSingle},
      {"single receives, capacity 512", 512, Way::kSingle},
      {"tries while the producer runs, capacity 64", 64, Way::kTry},
  };
  constexpr int kValues = 20000;
  for (const Case& c : cases) {
    Channel<std::string> ch(c.capacity);
    std::jthread producer([&] {
      // Each value is its own position in the sequence, so comparing got[i] with i finds a gap, a
      // repeat or a swap.
      for (int i = 0; i < kValues; ++i) ASSERT_TRUE(ch.Send(std::to_string(i)));
      ch.Close();
    });
    std::vector<std::string> got, batch;
    for (;;) {
      if (c.way == Way::kBatchIntoEmpty) {
        // Emptied each round so that every batch meets an empty vector, the case this way is meant
        // to cover.
        batch.clear();
        if (!ch.ReceiveBatch(batch)) break;
        // A batch holds at most what the channel can hold. With capacity 0 the bound is 1, because
        // the single producer cannot queue a second value before its first is taken.
        ASSERT_LE(batch.size(), std::max<std::size_t>(c.capacity, 1)) << c.name;
        for (auto& v : batch) got.push_back(std::move(v));
      } else if (c.way == Way::kSingle) {
        auto v = ch.Receive();
        if (!v) break;
        got.push_back(std::move(*v));
      } else if (auto v = ch.TryReceive()) {
        // An empty result does not tell a slow producer from the end, so the loop spins until the
        // channel is closed and empty. Closed is asked first: after it no value can be added, so a
        // size of 0 is then final.
        got.push_back(std::move(*v));
      } else if (ch.Closed() && ch.Size() == 0) {
        break;
      }
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues)) << c.name;
    for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], std::to_string(i)) << c.name;
  }
}

TEST(ChannelTest, TrySendQueuesOnlyWhileThereIsRoom) {
  Channel<int> ch(2), handOver(0);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  // With capacity 0 there is never room to leave a value behind, and no receiver is waiting here,
  // so the try is refused and nothing stays queued.
  EXPECT_FALSE(handOver.TrySend(4));
  EXPECT_EQ(handOver.Size(), 0u);
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_TRUE(ch.TrySend(5));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(6));
  std::vector<int> got;
  ASSERT_TRUE(ch.ReceiveBatch(got));
  // 1 was taken and 5 got its slot; 3 and 6 were refused, one for lack of room and one after the
  // close.
  EXPECT_EQ(got, (std::vector<int>{2, 5}));
}

TEST(ChannelTest, ValueNotQueuedIsLeftToTheSender) {
  Channel<std::string> ch(1);
  ch.Close();
  std::string value = "kept";
  // std::move only permits moving. A refused Send must not have taken the string, so the caller
  // can still use it.
  EXPECT_FALSE(ch.Send(std::move(value)));
  EXPECT_EQ(value, "kept");
}

TEST(ChannelTest, BatchTakesEverythingWaitingAndNoMore) {
  Channel<int> ch(8);
  for (int i = 0; i < 5; ++i) ch.Send(i);
  std::vector<int> got{-1};
  ASSERT_TRUE(ch.ReceiveBatch(got));
  EXPECT_EQ(got, (std::vector<int>{-1, 0, 1, 2, 3, 4}));  // appended after what was there
  EXPECT_EQ(ch.Size(), 0u);
  // Room again for a full channel's worth, without waiting.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(ch.Send(i));
  EXPECT_EQ(ch.Size(), 8u);
}

TEST(ChannelTest, BatchReleasesSendersWaitingForRoom) {
  Channel<int> ch(2);
  ch.Send(0);
  ch.Send(1);
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(2));
    EXPECT_TRUE(ch.Send(3));
  });
  ASSERT_TRUE(Eventually([&] { return ch.BlockedSenders() == 1; }));
  // The first batch takes 0 and 1 and frees both slots. 2 and 3 arrive at the sender's pace, so
  // the number of batches is open and only the order is checked.
  std::vector<int> got;
  while (got.size() < 4) ASSERT_TRUE(ch.ReceiveBatch(got));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ChannelTest, CloseWakesWaitingReceiversAfterDraining) {
  Channel<std::string> ch(2);
  ch.Send("last");
  std::vector<std::jthread> receivers;
  std::atomic<int> values{0}, ends{0};
  for (int i = 0; i < 3; ++i) {
    receivers.emplace_back([&] {
      while (ch.Receive()) ++values;
      ++ends;
    });
  }
  // The queued value is taken by one of them; then all three wait.
  ASSERT_TRUE(Eventually([&] { return ch.BlockedReceivers() == 3; }));
  ch.Close();
  receivers.clear();  // joins
  EXPECT_EQ(values.load(), 1);
  EXPECT_EQ(ends.load(), 3);
  EXPECT_FALSE(ch.Send("after close"));
  // A closed and drained channel answers at once instead of waiting.
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(ChannelTest, ValuesQueuedBeforeCloseAreStillDelivered) {
  Channel<std::string> ch(4);
  for (const char* v : {"a", "b", "c"}) ch.Send(v);
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send("d"));
  EXPECT_EQ(ch.Receive(), "a");
  std::vector<std::string> rest;
  ASSERT_TRUE(ch.ReceiveBatch(rest));
  EXPECT_EQ(rest, (std::vector<std::string>{"b", "c"}));
  // A batch call that finds the channel closed and empty returns false and leaves the vector as it
  // was, still with b and c.
  EXPECT_FALSE(ch.ReceiveBatch(rest));
  EXPECT_EQ(rest.size(), 2u);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(ChannelTest, CloseReleasesBlockedSenders) {
  Channel<int> full(1);
  full.Send(1);
  Channel<int> handOver(0);
  // Each outcome adds a different amount, so the sum tells which sends succeeded: 1 for the
  // refused one and 100 for the accepted hand-over give 101.
  std::atomic<int> results{0};
  std::jthread a([&] { results += full.Send(2) ? 10 : 1; });
  std::jthread b([&] { results += handOver.Send(3) ? 100 : 1000; });
  // Both senders must be waiting before the close. A hand-over that started after it would be
  // refused and add 1000 instead of 100.
  ASSERT_TRUE(Eventually([&] { return full.BlockedSenders() == 1; }));
  ASSERT_TRUE(Eventually([&] { return handOver.BlockedSenders() == 1; }));
  full.Close();
  handOver.Close();
  a.join();
  b.join();
  // The full channel refuses; the hand-over value was queued before the close, so it counts
  // as sent and a receiver still gets it.
  EXPECT_EQ(results.load(), 101);
  EXPECT_EQ(handOver.Receive(), 3);
}

TEST(ChannelTest, ReceiveUntilGivesTickOrValue) {
  Channel<int> ch(1);
  std::optional<int> out;
  const auto start = std::chrono::steady_clock::now();
  // The deadline is a point on the steady clock, not a duration. Only the lower bound of the wait
  // is checked, since a busy machine may wake the thread late.
  EXPECT_EQ(ch.ReceiveUntil(start + 50ms, out), RecvStatus::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  ch.Send(5);
  // The value is already queued, so the 10 s are only an upper limit and the test does not spend
  // them.
  EXPECT_EQ(ch.ReceiveUntil(std::chrono::steady_clock::now() + 10s, out), RecvStatus::kValue);
  EXPECT_EQ(out, 5);
  ch.Close();
  EXPECT_EQ(ch.ReceiveUntil(std::chrono::steady_clock::now() + 10s, out), RecvStatus::kClosed);
}

TEST(ChannelTest, StopEndsWaits) {
  Channel<int> empty(1), full(1), batchEmpty(1);
  full.Send(1);
  std::stop_source stop;
  // The starting values are the opposite of the expected ones, so the checks below pass only if
  // each call really returned its result.
  std::optional<int> got = 99;
  bool sent = true;
  bool batched = true;
  std::vector<int> batch;
  std::jthread r([&] { got = empty.Receive(stop.get_token()); });
  std::jthread s([&] { sent = full.Send(2, stop.get_token()); });
  std::jthread b([&] { batched = batchEmpty.ReceiveBatch(batch, stop.get_token()); });
  // All three must be blocked first; otherwise the stop could come before a wait begins and the
  // waking of a waiter would go untested.
  ASSERT_TRUE(Eventually([&] {
    return empty.BlockedReceivers() == 1 && full.BlockedSenders() == 1 &&
           batchEmpty.BlockedReceivers() == 1;
  }));
  stop.request_stop();
  r.join();
  s.join();
  b.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(sent);
  EXPECT_FALSE(batched);
  EXPECT_TRUE(batch.empty());
  // The stopped Send did not queue its 2; only the 1 from the start is there.
  EXPECT_EQ(full.Size(), 1u);
  // Stopped waits leave the channels usable.
  EXPECT_TRUE(empty.Send(4));
  EXPECT_EQ(empty.Receive(), 4);
}

TEST(ChannelTest, StopAfterAHandOverWasQueuedCountsAsSent) {
  Channel<int> ch(0);
  std::stop_source stop;
  bool sent = false;
  std::jthread s([&] { sent = ch.Send(8, stop.get_token()); });
  ASSERT_TRUE(Eventually([&] { return ch.BlockedSenders() == 1 && ch.Size() == 1; }));
  // Unlike a sender waiting for room, this one has its value in the queue already. The stop ends
  // the wait but does not withdraw the value, so Send reports true and 8 can still be received.
  stop.request_stop();
  s.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.TryReceive(), 8);
}

TEST(ChannelTest, ManyProducersLoseNothing) {
  for (const std::size_t capacity : {0u, 3u, 512u}) {
    Channel<int> ch(capacity);
    constexpr int kPerProducer = 2000;
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        // The value encodes its origin: producer 2 sends 4000 to 5999, so 4001 divides back into
        // producer 2 and its value number 1.
        for (int i = 0; i < kPerProducer; ++i) ch.Send(p * kPerProducer + i);
      });
    }
    // Each producer's values arrive in its own order; none is lost or doubled.
    std::vector<int> next(4, 0);
    std::vector<int> batch;
    int received = 0;
    // Nobody closes the channel here, so the loop ends by counting to 8000 values.
    while (received < 4 * kPerProducer) {
      batch.clear();
      ASSERT_TRUE(ch.ReceiveBatch(batch));
      for (const int v : batch) {
        const int p = v / kPerProducer;
        ASSERT_EQ(v % kPerProducer, next[p]) << "capacity " << capacity;
        ++next[p];
      }
      received += static_cast<int>(batch.size());
    }
    EXPECT_EQ(next, std::vector<int>(4, kPerProducer)) << "capacity " << capacity;
  }
}

}  // namespace
}  // namespace kiv::base
