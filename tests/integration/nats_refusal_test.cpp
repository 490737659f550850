// The publisher's refusal path against a real nats-server that is stopped and started again:
// once the connection is closed, records are refused with an error line for the first and every
// 500th, and the watchdog connects anew as soon as the server is back. While the client itself
// reconnects, its buffer takes records until it is full; the rest are lost with a line for the
// first and every 500th. Every record is published or counted lost, by reason.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/logger.h"
#include "app/nats_publisher.h"
#include "base/metrics.h"
#include "jetstream_api.h"
#include "kiv_run.h"
#include "nats_server.h"
#include "record_reader.h"
#include "subscriber.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

data::Request record(int i) {
  data::Request r;
  r.Url = "/refused?id=" + std::to_string(i);
  return r;
}

// A publisher as the application runs it: its log in a file, its publish errors collected, its
// attempts counted, its watchdog on a task of its own.
class Publishing {
 public:
  explicit Publishing(const std::string& url, const std::string& logPath) {
    config_.NatsURL = url;
    config_.NatsCA = "";
    config_.NatsQueue = "refusal";
    out_.reset(std::fopen(logPath.c_str(), "w"));
    log_ = std::make_unique<app::Logger>(out_.get(), false, app::Level::kInfo);
    nats_ = std::make_unique<app::NatsPublisher>(
        config_, *log_,
        [this](const base::Error& e) {
          std::lock_guard lock(mu_);
          errors_.push_back(e.text);
        },
        [this](std::uint64_t n) { attempts_ += n; });
  }
  ~Publishing() {
    watchdog_.request_stop();
    nats_->CloseErrors();
    if (watchdog_.joinable()) watchdog_.join();
  }

  app::NatsPublisher& Nats() { return *nats_; }
  // Publishes one record the way the publisher task does; false when it was refused because
  // NATS is unavailable.
  bool Publish(const data::Request& record) {
    const std::uint64_t refused = base::Metrics::Get().Refused.Value();
    nats_->PublishRecords(testing::EncodeAll({&record, 1}));
    return base::Metrics::Get().Refused.Value() == refused;
  }
  // Waits until the watchdog (or the client) has connected anew since the count of
  // reconnections was before.
  static bool WaitReconnected(std::uint64_t before, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return base::Metrics::Get().NatsReconnects.Value() > before; }, timeout);
  }
  void StartWatchdog() {
    watchdog_ = std::jthread([this](std::stop_token s) { nats_->natsWatchdog(s); });
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  int Attempts() const { return attempts_; }

 private:
  config::Config config_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out_{nullptr, std::fclose};
  std::unique_ptr<app::Logger> log_;
  std::unique_ptr<app::NatsPublisher> nats_;
  std::mutex mu_;  // guards errors_
  std::vector<std::string> errors_;
  std::atomic<int> attempts_ = 0;
  std::jthread watchdog_;  // last: it uses the members above
};

TEST(NatsRefusalTest, RefusedWhileTheServerIsAwayFirstAndEvery500thLoggedThenReconnected) {
  NatsServer server;
  TempDir dir;
  const std::string logPath = dir.File("kiv.log");
  Publishing pub(server.Url(), logPath);
  ASSERT_TRUE(pub.Nats().connectToNATS().has_value());
  pub.StartWatchdog();
  const std::string refusal = "nats at '" + server.Url() + "' is not available";

  int next = 0;
  {
    Subscriber sub(server.Url(), "refusal");
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pub.Publish(record(next++)));
    ASSERT_EQ(sub.WaitFor(10, 10s), 10u);
  }

  // The server goes away and the connection is closed, as when the client has given up its
  // own reconnection: the next publish fails with the closed connection and is counted.
  server.Stop();
  pub.Nats().Close();
  ASSERT_TRUE(pub.Publish(record(next++)));
  EXPECT_EQ(pub.Errors(), std::vector<std::string>{"nats: connection closed"});
  const int attemptsBefore = pub.Attempts();

  // NATS is unavailable now: 1499 records are refused, the first, the 500th and the 1000th
  // make an error line each, and none is counted in the rate.
  for (int i = 0; i < 1499; ++i) ASSERT_FALSE(pub.Publish(record(next++)));
  EXPECT_EQ(pub.Attempts(), attemptsBefore);
  // The watchdog keeps trying meanwhile.
  ASSERT_TRUE(waitUntil(
      [&] { return CountOf(ReadFile(logPath), "Reconnecting to NATS at " + server.Url()) >= 2; },
      10s))
      << ReadFile(logPath);
  EXPECT_EQ(CountOf(ReadFile(logPath), "level=error msg=\"" + refusal + "\""), 3)
      << ReadFile(logPath);

  // Back again: the watchdog connects, the refusal count starts anew, records flow.
  const std::uint64_t reconnects = base::Metrics::Get().NatsReconnects.Value();
  server.Start();
  ASSERT_TRUE(Publishing::WaitReconnected(reconnects, 15s)) << ReadFile(logPath);
  Subscriber sub(server.Url(), "refusal");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pub.Publish(record(next++)));
  ASSERT_EQ(sub.WaitFor(10, 10s), 10u);

  // A second time away: 600 refusals make two lines, counted from the new connection.
  server.Stop();
  pub.Nats().Close();
  ASSERT_TRUE(pub.Publish(record(next++)));
  for (int i = 0; i < 600; ++i) ASSERT_FALSE(pub.Publish(record(next++)));
  const std::string log = ReadFile(logPath);
  EXPECT_EQ(CountOf(log, "level=error msg=\"" + refusal + "\""), 5) << log;
  // The closed connection is warned about once: the same error each time.
  EXPECT_EQ(CountOf(log, "level=warning msg=\"nats: connection closed\""), 1) << log;
}

// A record of about a kilobyte, so that some thousands fill the client's reconnect buffer.
data::Request bigRecord(int i) {
  data::Request r;
  r.Url = "/outage?id=" + std::to_string(i) + "&pad=" + std::string(1000, 'p');
  return r;
}

// What the metrics page counts of the records' fate, for differences before and after.
struct Fate {
  std::uint64_t published, unavailable, bufferFull, publishError;
  static Fate Now() {
    const auto& m = base::Metrics::Get();
    return {m.Published.Value(), m.LostUnavailable.Value(), m.LostBufferFull.Value(),
            m.LostPublishError.Value()};
  }
  Fate operator-(const Fate& o) const {
    return {published - o.published, unavailable - o.unavailable, bufferFull - o.bufferFull,
            publishError - o.publishError};
  }
};

TEST(NatsRefusalTest, OutagesAreToldAndEveryLostRecordIsCountedByReason) {
  // The stream keeps whatever reaches the server on the subject, so what arrived can be counted
  // across the server's stops and starts, whoever listens.
  NatsServerOptions options;
  options.jetstream = true;
  NatsServer server(options);
  CreateStream(server.Url(), "OUTAGE", "refusal");
  TempDir dir;
  const std::string logPath = dir.File("kiv.log");
  Publishing pub(server.Url(), logPath);
  ASSERT_TRUE(pub.Nats().connectToNATS().has_value());
  pub.StartWatchdog();
  const std::string lost = "NATS connection to " + server.Url() + " lost: ";
  const std::string back = "reconnected to NATS at " + server.Url() + " after ";
  const std::string bufferFull = "nats: outbound buffer limit exceeded; records lost while ";
  const std::string refusal = "nats at '" + server.Url() + "' is not available";
  const auto logHas = [&](const std::string& text, int n) {
    return waitUntil([&] { return CountOf(ReadFile(logPath), text) >= n; }, 20s);
  };
  const Fate before = Fate::Now();
  int sent = 0;
  const auto publish = [&](int n) {
    for (int i = 0; i < n; ++i) (void)pub.Publish(bigRecord(sent++));
  };
  // Whether the stream holds every record published so far: what the server had read but not
  // yet stored when it is stopped would be lost with it, which is not kiv's loss.
  std::int64_t stored = -1;
  const auto allStored = [&] {
    return waitUntil(
        [&] {
          stored = StreamMessages(server.Url(), "OUTAGE");
          return stored == static_cast<std::int64_t>((Fate::Now() - before).published);
        },
        20s);
  };
  publish(100);
  ASSERT_TRUE(allStored()) << stored;

  // The server goes away while the client reconnects by itself: its buffer takes records until
  // it holds 8 MiB, and the records after that are lost.
  server.Stop();
  ASSERT_TRUE(logHas(lost, 1)) << ReadFile(logPath);
  constexpr int kDuringReconnection = 12'000;
  publish(kDuringReconnection);
  const Fate first = Fate::Now() - before;
  EXPECT_GT(first.bufferFull, 0u);
  EXPECT_EQ(first.published + first.bufferFull, 100u + kDuringReconnection);
  server.Start();
  ASSERT_TRUE(logHas(back, 1)) << ReadFile(logPath);

  // Away again, and this time the connection is closed: the next record fails with the closed
  // connection, the following ones are refused until the watchdog has connected anew.
  publish(100);
  ASSERT_TRUE(allStored()) << stored;
  server.Stop();
  ASSERT_TRUE(logHas(lost, 2)) << ReadFile(logPath);
  pub.Nats().Close();
  publish(1 + 700);
  const std::uint64_t reconnects = base::Metrics::Get().NatsReconnects.Value();
  server.Start();
  ASSERT_TRUE(Publishing::WaitReconnected(reconnects, 15s)) << ReadFile(logPath);
  publish(100);
  ASSERT_TRUE(pub.Nats().Flush(10s).has_value());

  allStored();
  const Fate fate = Fate::Now() - before;
  const std::string log = ReadFile(logPath);
  std::cout << "outage: sent " << sent << ", in the stream " << stored << ", published "
            << fate.published << ", lost: " << fate.bufferFull << " buffer full, "
            << fate.unavailable << " unavailable, " << fate.publishError << " publish error\n";
  EXPECT_EQ(stored, static_cast<std::int64_t>(fate.published)) << log;
  EXPECT_EQ(fate.published + fate.bufferFull + fate.unavailable + fate.publishError,
            static_cast<std::uint64_t>(sent));
  EXPECT_EQ(fate.bufferFull, first.bufferFull);
  EXPECT_EQ(fate.publishError, 1u);
  EXPECT_EQ(fate.unavailable, 700u);
  // The entries: the loss and the return of the server, the first and every 500th record lost to
  // the full buffer (with their count) and refused, one entry for the closed connection.
  EXPECT_EQ(CountOf(log, lost), 2) << log;
  EXPECT_EQ(CountOf(log, back), 1) << log;
  EXPECT_EQ(CountOf(log, bufferFull), static_cast<int>(1 + fate.bufferFull / 500)) << log;
  EXPECT_EQ(CountOf(log, bufferFull + "reconnecting: 1\""), 1) << log;
  EXPECT_EQ(CountOf(log, "level=error msg=\"" + refusal + "\""), 2) << log;
  EXPECT_EQ(pub.Errors(), std::vector<std::string>{"nats: connection closed"});
}

}  // namespace
}  // namespace kiv::testing
