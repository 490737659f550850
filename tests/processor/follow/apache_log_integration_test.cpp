// The Apache sources through the real program and a real nats-server: replay with its
// source-address options and pacing, and following a live log until the process is stopped.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "file_append.h"
#include "kiv_run.h"
#include "nats_server.h"
#include "subscriber.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

const std::string kTab = "\t";

TEST(ApacheLogIntegrationTest, ReplayOptions) {
  const std::string ltsv = "host:192.0.2.1" + kTab + "vhost:10.1.1.1:8080" + kTab +
                           "time:[05/Nov/2019:11:40:08 +0100]" + kTab + "req:GET /a HTTP/1.1" +
                           kTab + "forwardedfor:198.51.100.7, 203.0.113.9";
  const std::string text =
      "10.1.1.1 192.0.2.1 - - [05/Nov/2019:11:40:08 +0100] \"GET /b HTTP/1.1\" 200 5 \"-\" \"ua\"";
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> options;
    std::string source, host;
  } cases[] = {
      {"plain", ltsv, {}, "192.0.2.1", "10.1.1.1"},
      {"use-x-forwarded", ltsv, {"--use-x-forwarded"}, "198.51.100.7", "10.1.1.1"},
      {"use-vhost-as-source", text, {"--use-vhost-as-source"}, "10.1.1.1", "10.1.1.1"},
      {"use-vhost-as-source, no address", ltsv, {"--use-vhost-as-source"}, "192.0.2.1", "10.1.1.1"},
  };
  NatsServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Subscriber sub(server.Url(), "apache");
    TempDir dir;
    std::vector<std::string> args = {"--apache-replay=" + dir.Write("access.log", c.line + "\n"),
                                     "--live=false", "--quiet"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto result = testing::Run(KivSpec(dir, server, "apache", args));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    ASSERT_EQ(sub.WaitFor(1, 10s), 1u);
    const auto r = sub.Records()[0];
    EXPECT_EQ(r.Source, c.source);
    EXPECT_EQ(r.IpSrc, c.source);
    EXPECT_EQ(r.Origin, c.source);
    EXPECT_EQ(r.Host, c.host);
    EXPECT_EQ(r.Method, "GET");
  }
}

TEST(ApacheLogIntegrationTest, ReplayPacedLikeTheLog) {
  NatsServer server;
  Subscriber sub(server.Url(), "paced");
  TempDir dir;
  const std::string log =
      dir.Write("access.log",
                "192.0.2.1 - - [05/Nov/2019:11:40:08 +0100] \"GET /first HTTP/1.1\" 200 5\n"
                "192.0.2.1 - - [05/Nov/2019:11:40:11 +0100] \"GET /later HTTP/1.1\" 200 5\n"
                "an unreadable line\n"
                "192.0.2.1 - - [05/Nov/2019:11:40:09 +0100] \"GET /earlier HTTP/1.1\" 200 5\n");
  Subprocess kiv(KivSpec(dir, server, "paced", {"--apache-replay=" + log, "--live=false"}));
  ASSERT_EQ(sub.WaitFor(1, 10s), 1u);
  const auto first = std::chrono::steady_clock::now();
  ASSERT_EQ(sub.WaitFor(3, 10s), 3u);
  const auto last = std::chrono::steady_clock::now();
  ASSERT_EQ(kiv.Wait(10s), 0) << kiv.Stdout() << kiv.Stderr();
  EXPECT_GE(last - first, 2500ms);
  EXPECT_LT(last - first, 6s);
  const auto r = sub.Records();
  EXPECT_EQ(r[0].Url, "/first");
  EXPECT_EQ(r[1].CreatedAt - r[0].CreatedAt, 3'000'000'000);
  EXPECT_EQ(r[2].CreatedAt - r[0].CreatedAt, 1'000'000'000);
  EXPECT_NE(kiv.Stdout().find("failed to parse apachelog (not matched): an unreadable line"),
            std::string::npos)
      << kiv.Stdout();
}

TEST(ApacheLogIntegrationTest, FollowsALiveLogUntilStopped) {
  for (const bool poll : {false, true}) {
    SCOPED_TRACE(poll ? "polling" : "notifications");
    NatsServer server;
    Subscriber sub(server.Url(), "live");
    TempDir dir;
    const std::string log = dir.Write("access.log", "old line, never sent\n");
    std::vector<std::string> args = {"--apache-log=" + dir.File("*.log"), "--live=false",
                                     "--trace"};
    if (poll) args.push_back("--tail-poll");
    Subprocess kiv(KivSpec(dir, server, "live", args));
    ASSERT_TRUE(kiv.WaitForOutput("new tail for " + dir.File("*.log"), 10s)) << kiv.Stdout();
    // The follower reads from a moment after it was announced: probes (rejected lines) show
    // when.
    for (int k = 0;; ++k) {
      ASSERT_LT(k, 40) << kiv.Stdout();
      testing::Append(log, "probe\n");
      if (kiv.WaitForOutput("not matched): probe", 500ms)) break;
    }
    // The first readable line settles the format: the LTSV line after it is rejected.
    testing::Append(
        log,
        "www.example.com:443 192.0.2.1 - - [05/Nov/2019:11:40:08 +0100] \"GET /a HTTP/1.1\" "
        "200 5\nhost:x" +
            kTab + "time:[05/Nov/2019:11:40:08 +0100]" + kTab + "req:GET /ltsv HTTP/1.1\n");
    EXPECT_TRUE(kiv.WaitForOutput("not matched): host:x", 10s)) << kiv.Stdout();
    ASSERT_EQ(sub.WaitFor(1, 10s), 1u) << kiv.Stdout();
    const auto r = sub.Records()[0];
    EXPECT_EQ(r.Url, "/a");
    EXPECT_EQ(r.Source, "192.0.2.1");
    EXPECT_EQ(r.Host, "www.example.com");
    EXPECT_EQ(r.CreatedAt, 1572950408'000'000'000);
    EXPECT_TRUE(kiv.WaitForOutput("[192.0.2.1] /a", 10s)) << kiv.Stdout();

    kiv.Signal(SIGTERM);
    EXPECT_EQ(kiv.Wait(10s), 0) << kiv.Stdout() << kiv.Stderr();
    EXPECT_EQ(sub.Count(), 1u);
  }
}

// nginx's LTSV with $time_iso8601: the record carries the logged instant.
TEST(ApacheLogIntegrationTest, LtsvLineWithAnIsoTime) {
  NatsServer server;
  Subscriber sub(server.Url(), "iso");
  TempDir dir;
  const std::string log = dir.Write("access.log", "");
  Subprocess kiv(KivSpec(dir, server, "iso", {"--apache-log=" + log, "--live=false"}));
  ASSERT_TRUE(kiv.WaitForOutput("new tail for " + log, 10s)) << kiv.Stdout();
  for (int k = 0;; ++k) {
    ASSERT_LT(k, 40) << kiv.Stdout();
    testing::Append(log, "probe\n");
    if (kiv.WaitForOutput("not matched): probe", 500ms)) break;
  }
  testing::Append(log, "time:2019-11-05T11:40:08.250+01:00" + kTab + "host:192.0.2.7" + kTab +
                           "req:GET /iso HTTP/1.1" + kTab + "status:200\n");
  ASSERT_EQ(sub.WaitFor(1, 10s), 1u) << kiv.Stdout();
  const auto r = sub.Records()[0];
  EXPECT_EQ(r.Url, "/iso");
  EXPECT_EQ(r.Source, "192.0.2.7");
  EXPECT_EQ(r.CreatedAt, 1572950408'250'000'000);
  kiv.Signal(SIGTERM);
  EXPECT_EQ(kiv.Wait(10s), 0) << kiv.Stdout() << kiv.Stderr();
}

}  // namespace
}  // namespace kiv::testing
