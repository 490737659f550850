// JetStream publishing while the server is away: what kiv holds stops at its bound (the
// publisher waits there instead of taking more), and once the server is back every record is in
// the stream exactly once.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "app/jetstream_publisher.h"
#include "jetstream_api.h"
#include "nats_server.h"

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

}  // namespace
}  // namespace kiv::app
