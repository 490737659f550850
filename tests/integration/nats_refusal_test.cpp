// The publisher's refusal path against a real nats-server that is stopped and started again:
// once the connection is closed, records are refused with one error line per 500, and the
// watchdog connects anew as soon as the server is back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/logger.h"
#include "app/nats_publisher.h"
#include "kiv_run.h"
#include "nats_server.h"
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

TEST(NatsRefusalTest, RefusedWhileTheServerIsAwayOneLinePer500ThenReconnected) {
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
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pub.Nats().PublishRequest(record(next++)));
    ASSERT_EQ(sub.WaitFor(10, 10s), 10u);
  }

  // The server goes away and the connection is closed, as when the client has given up its
  // own reconnection: the next publish fails with the closed connection and is counted.
  server.Stop();
  pub.Nats().Close();
  ASSERT_TRUE(pub.Nats().PublishRequest(record(next++)));
  EXPECT_EQ(pub.Errors(), std::vector<std::string>{"nats: connection closed"});
  EXPECT_FALSE(pub.Nats().Available());
  const int attemptsBefore = pub.Attempts();

  // 1499 records are refused: the 500th and the 1000th make an error line each, and none is
  // counted in the rate.
  for (int i = 0; i < 1499; ++i) {
    const auto st = pub.Nats().PublishRequest(record(next++));
    ASSERT_FALSE(st.has_value());
    ASSERT_EQ(st.error().text, refusal);
  }
  EXPECT_EQ(pub.Attempts(), attemptsBefore);
  // The watchdog keeps trying meanwhile.
  ASSERT_TRUE(waitUntil(
      [&] { return CountOf(ReadFile(logPath), "Reconnecting to NATS at " + server.Url()) >= 2; },
      10s))
      << ReadFile(logPath);
  EXPECT_EQ(CountOf(ReadFile(logPath), "level=error msg=\"" + refusal + "\""), 2)
      << ReadFile(logPath);

  // Back again: the watchdog connects, the refusal count starts anew, records flow.
  server.Start();
  ASSERT_TRUE(waitUntil([&] { return pub.Nats().Available(); }, 15s)) << ReadFile(logPath);
  Subscriber sub(server.Url(), "refusal");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pub.Nats().PublishRequest(record(next++)));
  ASSERT_EQ(sub.WaitFor(10, 10s), 10u);

  // A second time away: 600 refusals make one line, counted from the new connection.
  server.Stop();
  pub.Nats().Close();
  ASSERT_TRUE(pub.Nats().PublishRequest(record(next++)));
  for (int i = 0; i < 600; ++i) ASSERT_FALSE(pub.Nats().PublishRequest(record(next++)));
  const std::string log = ReadFile(logPath);
  EXPECT_EQ(CountOf(log, "level=error msg=\"" + refusal + "\""), 3) << log;
  // The closed connection is warned about once: the same error each time.
  EXPECT_EQ(CountOf(log, "level=warning msg=\"nats: connection closed\""), 1) << log;
}

}  // namespace
}  // namespace kiv::testing
