// JetStream publishing while the server is away: what kiv holds stops at its bound (the
// publisher waits there instead of taking more), and once the server is back every record is in
// the stream exactly once, as it was when published, though the batch it came in was used
// again meanwhile.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/jetstream_publisher.h"
#include "data/record_batch.h"
#include "jetstream_api.h"
#include "nats_server.h"
#include "record_reader.h"

namespace kiv::app {
namespace {

using namespace std::chrono_literals;

natsConnection* connectForever(const std::string& url) {
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetMaxReconnect(opts, -1);
  natsOptions_SetReconnectWait(opts, 100);
  natsConnection* conn = nullptr;
  EXPECT_EQ(natsConnection_Connect(&conn, opts), NATS_OK);
  natsOptions_Destroy(opts);
  return conn;
}

TEST(JetStreamBoundTest, AnOutageHoldsNoMoreThanTheBoundAndLosesNothing) {
  constexpr int kRecords = 1'000;
  constexpr std::size_t kBound = 200;
  testing::NatsServerOptions options;
  options.jetstream = true;
  testing::NatsServer server(options);
  testing::CreateStream(server.Url(), "BOUND", "js.bound");
  natsConnection* conn = connectForever(server.Url());
  ASSERT_NE(conn, nullptr);
  {
    const NatsLink link{std::shared_ptr<natsConnection>(conn, natsConnection_Destroy), 1};
    JetStreamPublisher js("js.bound", {.records = kBound, .bytes = 1 << 20});
    const auto publish = [&](int i) {
      const std::string payload = "record " + std::to_string(i);
      js.Publish(link, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    };
    for (int i = 0; i < 100; ++i) publish(i);
    server.Stop();

    std::atomic<int> published{100};
    std::jthread publisher([&] {
      for (int i = 100; i < kRecords; ++i) {
        publish(i);
        published = i + 1;
      }
    });
    // The publisher reaches the bound and waits there; what is held never goes past it.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      EXPECT_LE(js.Held(), kBound);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(published.load(), kRecords);

    server.Start();
    publisher.join();
    EXPECT_TRUE(js.Complete(link, 60s).has_value());
    EXPECT_EQ(js.Held(), 0u);
  }
  std::int64_t stored = -1;
  const auto settled = std::chrono::steady_clock::now() + 20s;
  while ((stored = testing::StreamMessages(server.Url(), "BOUND")) != kRecords &&
         std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(stored, kRecords);
}

TEST(JetStreamBoundTest, RecordsSentAgainAreTheOnesPublishedThoughTheirBatchWasUsedAgain) {
  constexpr int kRecords = 300;
  testing::NatsServerOptions options;
  options.jetstream = true;
  testing::NatsServer server(options);
  testing::CreateStream(server.Url(), "AGAIN", "js.again");
  natsConnection* conn = connectForever(server.Url());
  ASSERT_NE(conn, nullptr);
  const auto pool = data::RecordBatchPool::Make();
  std::vector<data::Request> published(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    published[static_cast<std::size_t>(i)].Url = "/published/" + std::to_string(i);
  }
  {
    const NatsLink link{std::shared_ptr<natsConnection>(conn, natsConnection_Destroy), 1};
    JetStreamPublisher js("js.again");
    // Published while the server is away: none is acknowledged, every one is to be sent again.
    server.Stop();
    {
      data::RecordBatch batch = pool->Take();
      for (const auto& r : published) batch.Records().Append(r);
      for (std::size_t i = 0; i < batch.Count(); ++i) js.Publish(link, batch.Records().Message(i));
    }
    // The spent batch is taken again at once and its bytes overwritten by other records.
    data::RecordBatch reused = pool->Take();
    ASSERT_EQ(pool->Made(), 1u);
    for (int i = 0; i < kRecords; ++i) {
      data::Request other;
      other.Url = "/OVERWRITTEN/" + std::to_string(i);
      reused.Records().Append(other);
    }
    server.Start();
    EXPECT_TRUE(js.Complete(link, 60s).has_value());
  }
  ASSERT_EQ(testing::StreamMessages(server.Url(), "AGAIN"), kRecords);
  std::vector<data::Request> stored;
  for (int seq = 1; seq <= kRecords; ++seq) {
    data::Request r;
    ASSERT_TRUE(r.Unmarshal(testing::StreamMessage(server.Url(), "AGAIN", seq)).has_value());
    stored.push_back(std::move(r));
  }
  // Sent again in any order; each as it was published.
  const auto byUrl = [](const data::Request& a, const data::Request& b) { return a.Url < b.Url; };
  std::ranges::sort(stored, byUrl);
  std::ranges::sort(published, byUrl);
  EXPECT_EQ(stored, published);
}

}  // namespace
}  // namespace kiv::app
