// The replays gather their records in batches; a record must never wait in a batch while the
// source itself waits: for a pause until a later line is due, or for the logger to take an
// error line.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "eventually.h"
#include "processor/channels.h"
#include "processor/processor.h"
#include "processor/replay/apache_log_replay.h"
#include "processor/replay/velmora24_log_replay.h"
#include "processor/replay/websphere_commerce_log_replay.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;

using testing::Eventually;

struct Source {
  std::string name;
  std::function<std::unique_ptr<Processor>(const std::string& path)> make;
  std::string now, later;  // lines logged at one time and an hour after it
};

const Source kSources[] = {
    {"Apache replay", [](const std::string& p) { return std::make_unique<ApacheLogReplay>(p); },
     R"(192.0.2.1 - - [05/Nov/2019:11:40:08 +0100] "GET /a HTTP/1.1" 200 5 "-" "agent")",
     R"(192.0.2.1 - - [05/Nov/2019:12:40:08 +0100] "GET /b HTTP/1.1" 200 5 "-" "agent")"},
    {"shop replay", [](const std::string& p) { return std::make_unique<Velmora24LogReplay>(p); },
     R"(www.shop.example:443***192.0.2.1 - alice [05/Nov/2019:14:05:09 +0100] )"
     R"("GET /a HTTP/1.1" 200 512 "-" "agent" "Traffic IN:310 OUT:2048" "ReqTime:0 sec" )"
     R"("Pid:4711" "Client: 192.0.2.1")",
     R"(www.shop.example:443***192.0.2.1 - alice [05/Nov/2019:15:05:09 +0100] )"
     R"("GET /b HTTP/1.1" 200 512 "-" "agent" "Traffic IN:310 OUT:2048" "ReqTime:0 sec" )"
     R"("Pid:4711" "Client: 192.0.2.1")"},
    {"WebSphere Commerce replay",
     [](const std::string& p) { return std::make_unique<WebsphereCommerceLogReplay>(p); },
     R"({"time":"1572950408","SourceIP":"192.0.2.1","Path":"/a"})",
     R"({"time":"1572954008","SourceIP":"192.0.2.1","Path":"/b"})"},
};

// Runs source's Process on a thread of its own; joined on destruction.
class Running {
 public:
  Running(Processor& source, Channels& channels) {
    config_.Quiet = true;
    thread_ = std::jthread(
        [&source, &channels, this] { EXPECT_TRUE(source.Process(config_, channels).has_value()); });
  }

 private:
  config::Config config_;
  std::jthread thread_;
};

TEST(RecordBatchesTest, RecordsAreQueuedBeforeTheSourceWaitsForAnErrorLineToBeTaken) {
  for (const auto& s : kSources) {
    SCOPED_TRACE(s.name);
    testing::TempDir dir;
    const auto source = s.make(dir.Write("log", s.now + "\n" + s.now + "\nnot a log line\n"));
    Channels channels;
    {
      Running run(*source, channels);
      // The error line is a hand-over: its sender waits until it is taken.
      ASSERT_TRUE(Eventually([&] { return channels.ErrorChan.BlockedSenders() == 1; }));
      EXPECT_EQ(channels.ReqChan.Size(), 2u);
      EXPECT_TRUE(channels.ErrorChan.Receive().has_value());
    }
    EXPECT_EQ(channels.ReqChan.Size(), 2u);
  }
}

TEST(RecordBatchesTest, RecordsAreQueuedBeforeTheSourcePausesForALaterLine) {
  for (const auto& s : kSources) {
    SCOPED_TRACE(s.name);
    testing::TempDir dir;
    const auto source = s.make(dir.Write("log", s.now + "\n" + s.later + "\n"));
    Channels channels;
    Running run(*source, channels);
    // The second line is due an hour after the first: the first is published meanwhile.
    EXPECT_TRUE(Eventually([&] { return channels.ReqChan.Size() == 1; }));
    channels.Stop.request_stop();
  }
}

}  // namespace
}  // namespace kiv::processor
