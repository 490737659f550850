// The metrics page of the whole program: build/kiv replays an nginx log to a real nats-server
// while the test scrapes GET /metrics over loopback and checks the figures against the log.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "kiv_run.h"
#include "nats_server.h"
#include "subscriber.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFormat = R"x($remote_addr [$time_local] "$request" $status)x";

// The page once its published count reads want, or the last page seen at the deadline.
std::string scrapeUntil(int port, const std::string& want) {
  httplib::Client client("127.0.0.1", port);
  std::string page;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto res = client.Get("/metrics"); res && res->status == 200) {
      page = res->body;
      if (page.find(want) != std::string::npos) return page;
    }
    std::this_thread::sleep_for(50ms);
  }
  return page;
}

TEST(MetricsIntegrationTest, PageCountsWhatTheReplayDid) {
  NatsServer server;
  Subscriber sub(server.Url(), "m");
  TempDir dir;
  // Two records and a rejected line at once, then a line a minute later that keeps the replay
  // waiting while the page is read.
  const std::string log =
      dir.Write("access.log",
                "10.0.0.1 [05/Nov/2019:11:40:08 +0100] \"GET /a HTTP/1.1\" 200\n"
                "not a line\n"
                "10.0.0.2 [05/Nov/2019:11:40:08 +0100] \"GET /b HTTP/1.1\" 200\n"
                "10.0.0.3 [05/Nov/2019:11:41:08 +0100] \"GET /c HTTP/1.1\" 200\n");
  const int port = FreePort();
  Subprocess kiv(KivSpec(dir, server, "m",
                         {"--nginx-replay=" + log, "--nginx-format=" + std::string(kFormat),
                          "--quiet", "--metrics-listen=127.0.0.1:" + std::to_string(port)}));
  ASSERT_EQ(sub.WaitFor(2, 10s), 2u) << kiv.Stdout();
  const std::string page = scrapeUntil(port, "kiv_records_published_total 2\n");
  EXPECT_NE(page.find("kiv_records_published_total 2\n"), std::string::npos) << page;
  EXPECT_NE(page.find("kiv_records_refused_total 0\n"), std::string::npos) << page;
  EXPECT_NE(page.find("kiv_errors_total{source=\"nginx-replay\",kind=\"reject\"} 1\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("kiv_errors_total{source=\"nats\",kind=\"publish\"} 0\n"), std::string::npos)
      << page;
  EXPECT_NE(page.find("kiv_build_info{version=\"0.2.8\",source=\"nginx-replay\"} 1\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("# TYPE kiv_queue_records gauge\nkiv_queue_records 0\n"), std::string::npos)
      << page;
  // Only /metrics is served.
  httplib::Client client("127.0.0.1", port);
  auto other = client.Get("/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  kiv.Signal(SIGTERM);
  EXPECT_EQ(kiv.Wait(10s), 0) << kiv.Stdout() << kiv.Stderr();
}

TEST(MetricsIntegrationTest, MalformedAddressIsFatal) {
  NatsServer server;
  TempDir dir;
  const std::string list = dir.Write("list.txt", "10.0.0.1 /a\n");
  const auto result =
      testing::Run(KivSpec(dir, server, "m", {"--requests=" + list, "--metrics-listen=localhost"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("metrics-listen \\\"localhost\\\" is not a host:port address"),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace kiv::testing
