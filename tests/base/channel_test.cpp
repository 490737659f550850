#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kiv::base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, HandOverWaitsForTheReceiver) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  // The sender cannot finish before somebody takes the value.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, BufferedKeepsOrderAndBlocksWhenFull) {
  Channel<int> ch(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch.Send(i));
  std::atomic<bool> fourth{false};
  std::jthread sender([&] {
    ch.Send(3);
    fourth = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fourth.load());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ch.Receive(), i);
  sender.join();
  EXPECT_TRUE(fourth.load());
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
  std::this_thread::sleep_for(50ms);
  ch.Close();
  receivers.clear();  // joins
  EXPECT_EQ(values.load(), 1);
  EXPECT_EQ(ends.load(), 3);
  EXPECT_FALSE(ch.Send("after close"));
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(ChannelTest, CloseReleasesBlockedSenders) {
  Channel<int> full(1);
  full.Send(1);
  Channel<int> handOver(0);
  std::atomic<int> results{0};
  std::jthread a([&] { results += full.Send(2) ? 10 : 1; });
  std::jthread b([&] { results += handOver.Send(3) ? 100 : 1000; });
  std::this_thread::sleep_for(50ms);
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
  EXPECT_EQ(ch.ReceiveUntil(start + 50ms, out), RecvStatus::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  ch.Send(5);
  EXPECT_EQ(ch.ReceiveUntil(std::chrono::steady_clock::now() + 10s, out), RecvStatus::kValue);
  EXPECT_EQ(out, 5);
  ch.Close();
  EXPECT_EQ(ch.ReceiveUntil(std::chrono::steady_clock::now() + 10s, out), RecvStatus::kClosed);
}

TEST(ChannelTest, StopEndsWaits) {
  Channel<int> empty(1), full(1);
  full.Send(1);
  std::stop_source stop;
  std::optional<int> got = 99;
  bool sent = true;
  std::jthread r([&] { got = empty.Receive(stop.get_token()); });
  std::jthread s([&] { sent = full.Send(2, stop.get_token()); });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  r.join();
  s.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(sent);
  EXPECT_EQ(full.Size(), 1u);
}

TEST(ChannelTest, ManyProducersLoseNothing) {
  Channel<int> ch(0);
  constexpr int kPerProducer = 2000;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ch.Send(p * kPerProducer + i);
    });
  }
  std::vector<bool> seen(4 * kPerProducer);
  for (int i = 0; i < 4 * kPerProducer; ++i) seen[*ch.Receive()] = true;
  for (bool b : seen) EXPECT_TRUE(b);
}

}  // namespace
}  // namespace kiv::base
