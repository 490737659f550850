// The publisher's side of followed-file checkpoints against a real nats-server: with state-dir
// it reports how far each file is published (core NATS: flushed; JetStream: acknowledged), a
// record of a followed file gets a JetStream message id from its position, so that a line
// published again after a restart is stored once, and with core NATS a record waits for NATS
// rather than be lost or refused.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/logger.h"
#include "app/nats_publisher.h"
#include "base/metrics.h"
#include "eventually.h"
#include "jetstream_api.h"
#include "kiv_run.h"
#include "nats_server.h"
#include "record_reader.h"
#include "subscriber.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;
using Positions = std::vector<data::FilePosition>;

data::Request lineAt(std::uint64_t file, std::uint64_t offset) {
  data::Request r;
  r.Url = fmt::format("/file{}/{}", file, offset);
  r.Position = {file, offset};
  return r;
}

// A publisher with state-dir set, its log in a file; its source can wait for NATS.
class CheckpointedPublisher {
 public:
  CheckpointedPublisher(const NatsServer& server, const std::string& subject, bool jetstream,
                        const TempDir& dir)
      : logPath_(dir.File("kiv.log")) {
    config_.NatsURL = server.Url();
    config_.NatsCA = "";
    config_.NatsQueue = subject;
    config_.NatsJetStream = jetstream;
    config_.StateDir = dir.Path().string();
    out_.reset(std::fopen(logPath_.c_str(), "a"));
    log_ = std::make_unique<app::Logger>(out_.get(), false, app::Level::kInfo);
    nats_ = std::make_unique<app::NatsPublisher>(
        config_, *log_, [](const base::Error& e) { ADD_FAILURE() << e.text; }, [](std::uint64_t) {},
        /*sourceCanWait=*/true);
    EXPECT_TRUE(nats_->connectToNATS().has_value());
    watchdog_ = std::jthread([this](std::stop_token s) { nats_->natsWatchdog(s); });
  }
  ~CheckpointedPublisher() {
    watchdog_.request_stop();
    nats_->CloseErrors();
    watchdog_.join();
  }
  app::NatsPublisher& Nats() { return *nats_; }
  std::string Log() { return ReadFile(logPath_); }

 private:
  config::Config config_;
  std::string logPath_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out_{nullptr, std::fclose};
  std::unique_ptr<app::Logger> log_;
  std::unique_ptr<app::NatsPublisher> nats_;
  std::jthread watchdog_;
};

TEST(PublishedPositionsIntegrationTest, ReportedOnceFlushedOrAcknowledged) {
  struct Case {
    std::string name;
    bool jetstream;
  };
  for (const Case& c : {Case{"core NATS", false}, Case{"JetStream", true}}) {
    SCOPED_TRACE(c.name);
    NatsServerOptions options;
    options.jetstream = c.jetstream;
    NatsServer server(options);
    if (c.jetstream) CreateStream(server.Url(), "POSITIONS", "positions");
    TempDir dir;
    CheckpointedPublisher pub(server, "positions", c.jetstream, dir);
    // Two batches: runs of one file's records, another file between them, a record of no file.
    pub.Nats().PublishRecords(testing::EncodeAll(
        std::vector{lineAt(1, 10), lineAt(1, 20), lineAt(2, 5), lineAt(1, 30), data::Request{}}));
    pub.Nats().PublishRecords(testing::EncodeAll(std::vector{lineAt(2, 15)}));

    base::Channel<Positions> published(4);
    const Positions want = {{1, 30}, {2, 15}};
    Positions last;
    EXPECT_TRUE(Eventually([&] {
      pub.Nats().ReportPublished(published, /*flushFirst=*/true);
      while (auto report = published.TryReceive()) last = std::move(*report);
      std::sort(last.begin(), last.end(), [](auto& a, auto& b) { return a.file < b.file; });
      return last == want;
    })) << pub.Log();
    // Nothing new: no report.
    pub.Nats().ReportPublished(published, /*flushFirst=*/true);
    EXPECT_FALSE(published.TryReceive().has_value());
  }
}

TEST(PublishedPositionsIntegrationTest, ALinePublishedAgainAfterARestartIsStoredOnce) {
  NatsServerOptions options;
  options.jetstream = true;
  NatsServer server(options);
  CreateStream(server.Url(), "RESTART", "restart");
  TempDir dir;
  data::Request noFile;
  noFile.Url = "/no-file";
  {
    CheckpointedPublisher first(server, "restart", true, dir);
    first.Nats().PublishRecords(
        testing::EncodeAll(std::vector{lineAt(7, 100), lineAt(7, 200), noFile}));
    ASSERT_TRUE(first.Nats().Flush(10s).has_value());
  }
  // Killed after 7:200 was in the stream and before its checkpoint said so: the next run
  // publishes that line again. A record of no followed file has an id of its run.
  CheckpointedPublisher second(server, "restart", true, dir);
  second.Nats().PublishRecords(
      testing::EncodeAll(std::vector{lineAt(7, 200), lineAt(7, 300), noFile}));
  ASSERT_TRUE(second.Nats().Flush(10s).has_value());
  EXPECT_EQ(CountOf(second.Log(), "JetStream acknowledged 3 records, 1 of them already"), 1)
      << second.Log();
  EXPECT_EQ(StreamMessages(server.Url(), "RESTART"), 5);
}

TEST(PublishedPositionsIntegrationTest, WithCoreNatsARecordWaitsForTheClosedConnectionsSuccessor) {
  NatsServer server;
  TempDir dir;
  CheckpointedPublisher pub(server, "successor", false, dir);
  Subscriber sub(server.Url(), "successor");
  const std::uint64_t refused = base::Metrics::Get().Refused.Value();
  pub.Nats().Close();
  // The record finds the connection closed: instead of being lost (or the next ones refused), it
  // waits until the watchdog has connected anew, and goes there.
  pub.Nats().PublishRecords(testing::EncodeAll(std::vector{lineAt(3, 10), lineAt(3, 20)}));
  EXPECT_EQ(sub.WaitFor(2, 10s), 2u) << pub.Log();
  EXPECT_EQ(base::Metrics::Get().Refused.Value(), refused);
  EXPECT_EQ(CountOf(pub.Log(), "Reconnecting to NATS at " + server.Url()), 1) << pub.Log();
}

}  // namespace
}  // namespace kiv::testing
