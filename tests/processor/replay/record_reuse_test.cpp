// Sources fill the spent records the publisher hands back instead of new ones: a reused record
// must come out exactly as a new one would, whatever the record it was before carried.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channels_drain.h"
#include "config/config.h"
#include "data/request.h"
#include "processor/channels.h"
#include "processor/logs/apache_log_replay.h"
#include "processor/logs/nginx_log_replay.h"
#include "processor/processor.h"
#include "processor/replay/file_replay.h"
#include "processor/replay/velmora24_log_replay.h"
#include "processor/replay/websphere_commerce_log_replay.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

// More than the sources' lines below, so that every record of a run is a reused one.
constexpr std::size_t kSpent = 16;

// A record that carries something in every field, each text longer than a string holds in
// place, as one the publisher has just sent.
data::Request stale(std::size_t i) {
  data::Request r;
  const std::string junk = "stale value of a record published before, number " + std::to_string(i);
  for (std::string* f : {&r.Url,
                         &r.Reverse,
                         &r.IpSrc,
                         &r.IpDst,
                         &r.XForwardedFor,
                         &r.XRealIP,
                         &r.Method,
                         &r.Origin,
                         &r.Referer,
                         &r.UserAgent,
                         &r.Source,
                         &r.Host,
                         &r.Protocol,
                         &r.Connection,
                         &r.XRequestedWith,
                         &r.AcceptEncoding,
                         &r.AcceptLanguage,
                         &r.Accept,
                         &r.Cookie,
                         &r.Via}) {
    *f = junk;
  }
  r.PortSrc = 1;
  r.PortDst = 2;
  r.TcpSeq = 3;
  r.CreatedAt = 4;
  return r;
}

struct Outcome {
  std::vector<data::Request> records;
  std::size_t spentLeft = 0;  // spent batches no source took
};

// Runs the source with its Channels' spent queue holding `spent` used records.
Outcome run(Processor& source, std::size_t spent) {
  Channels channels;
  if (spent > 0) {
    std::vector<data::Request> batch;
    for (std::size_t i = 0; i < spent; ++i) batch.push_back(stale(i));
    EXPECT_TRUE(channels.SpentChan.TrySend(std::move(batch)));
  }
  kiv::testing::ChannelsDrain drain(channels);
  config::Config config;
  config.Quiet = true;
  const auto status = source.Process(config, channels);
  EXPECT_TRUE(status.has_value()) << status.error().text;
  drain.Finish();
  Outcome out{drain.Records(), channels.SpentChan.Size()};
  // The times are those of the run.
  for (auto& r : out.records) r.CreatedAt = 0;
  return out;
}

TEST(RecordReuseTest, AReusedRecordCarriesNothingOfTheRecordBefore) {
  // Lines that leave different fields empty, one after another, so that a record reused for a
  // later line has carried values where that line has none.
  const std::string nginxFormat =
      R"x($remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent )x"
      R"x("$http_referer" "$http_user_agent")x";
  const std::string nginxWith =
      R"(192.0.2.1 - - [05/Nov/2019:11:40:08 +0100] "GET /a?b=1 HTTP/1.1" 200 5 )"
      R"("https://r.example/" "Mozilla/5.0")";
  const std::string nginxWithout =
      R"(192.0.2.2 - - [05/Nov/2019:11:40:08 +0100] "POST / HTTP/1.0" 200 5 "" "")";
  const std::string apacheWith =
      R"(192.0.2.1 - - [05/Nov/2019:11:40:08 +0100] "GET /a?b=1 HTTP/1.1" 200 5 )"
      R"("https://r.example/" "Mozilla/5.0")";
  const std::string apacheWithout =
      R"(192.0.2.2 - - [05/Nov/2019:11:40:08 +0100] "POST / HTTP/1.0" 200 5 "-" "-")";
  const std::string shopWith =
      R"(www.shop.example:443***192.0.2.1 - alice [05/Nov/2019:14:05:09 +0100] )"
      R"x("GET /a?b=1 HTTP/1.1" 200 512 "https://r.example/" "Mozilla/5.0 (X11; Linux)" )x"
      R"("Traffic IN:310 OUT:2048" "ReqTime:0 sec" "Pid:4711" "Client: 192.0.2.1")";
  const std::string shopWithout =
      R"(shop.example***192.0.2.2 - - [05/Nov/2019:14:05:09 +0100] "POST / HTTP/1.0" 200 512 "-" "-" )"
      R"("Traffic IN:310 OUT:2048" "ReqTime:0 sec" "Pid:4711" "Client: 192.0.2.2")";
  const std::string wcsWith =
      R"({"time":"1572950408","SourceIP":"192.0.2.1","X-Forwarded-For":"198.51.100.7",)"
      R"("Protocol":"HTTP/1.1","VirtualHost":"www.shop.example:443","Method":"GET",)"
      R"("Path":"/a","Query":"?b=1","Referer":"https://r.example/","UserAgent":"Mozilla/5.0"})";
  const std::string wcsWithout = R"({"time":"1572950408","SourceIP":"192.0.2.2","Path":"/"})";

  const auto lines = [](const std::string& with, const std::string& without) {
    std::string text;
    for (int i = 0; i < 4; ++i) text += with + "\n" + without + "\n" + without + "\n";
    return text;
  };
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Processor>(const testing::TempDir&)> source;
  } cases[] = {
      {"request list",
       [&](const testing::TempDir& dir) {
         return std::make_unique<FileReplay>(
             dir.Write("list", lines("192.0.2.1 /a?b=1", "192.0.2.22 /")));
       }},
      {"nginx replay",
       [&](const testing::TempDir& dir) {
         return std::make_unique<NginxLogReplay>(
             dir.Write("nginx.log", lines(nginxWith, nginxWithout)), nginxFormat);
       }},
      {"Apache replay",
       [&](const testing::TempDir& dir) {
         return std::make_unique<ApacheLogReplay>(
             dir.Write("access.log", lines(apacheWith, apacheWithout)));
       }},
      {"shop replay",
       [&](const testing::TempDir& dir) {
         return std::make_unique<Velmora24LogReplay>(
             dir.Write("shop.log", lines(shopWith, shopWithout)));
       }},
      {"WebSphere Commerce replay",
       [&](const testing::TempDir& dir) {
         return std::make_unique<WebsphereCommerceLogReplay>(
             dir.Write("wcs.log", lines(wcsWith, wcsWithout)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto fresh = c.source(dir);
    const Outcome expected = run(*fresh, 0);
    ASSERT_EQ(expected.records.size(), 12u);
    ASSERT_NE(expected.records[0], expected.records[1]);
    const auto reusing = c.source(dir);
    const Outcome got = run(*reusing, kSpent);
    EXPECT_EQ(got.spentLeft, 0u) << "the spent records were not taken";
    ASSERT_EQ(got.records.size(), expected.records.size());
    for (std::size_t i = 0; i < got.records.size(); ++i) {
      EXPECT_EQ(got.records[i], expected.records[i])
          << "record " << i << ": " << got.records[i].String();
    }
  }
}

}  // namespace
}  // namespace kiv::processor
