// The regexp-log source in the whole program: build/kiv follows a log in a temp dir and
// publishes to a real nats-server; a pattern that does not compile stops it at start.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "kiv_run.h"
#include "nats_server.h"
#include "nginx_source_harness.h"
#include "subscriber.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

// Runs the built program and judges it from outside, by its output, its exit status and the
// records that reach a subscriber. The subscriber connects before the program starts, and lines
// are appended once a probe shows up in the output, so neither records nor lines are missed.
constexpr const char* kPattern =
    R"x(^(\S+) \[([^\]]+)\] "(\S+) (\S+) (\w+)/([\d.]+)"(?: host=(\S+))?$)x";
// Eight names for seven groups, the empty first one dropping the whole match.
constexpr const char* kFields = ",remote_addr,time_local,method,url,protocol,protocol_version,host";

TEST(RegexpLogIntegrationTest, FollowsAGrowingLogUntilTerminated) {
  NatsServer server;
  Subscriber sub(server.Url(), "rx");
  TempDir dir;
  const std::string log = dir.Write("app.log", "");
  // Errors must still be printed with --quiet, as the probing below waits for them.
  Subprocess kiv(KivSpec(dir, server, "rx",
                         {"--regexp-log=" + log, "--regexp-log-pattern=" + std::string(kPattern),
                          "--regexp-log-fields=" + std::string(kFields), "--quiet"}));
  const bool followed =
      processor::SourceHarness::ProbeUntilFollowed(log, [&](const std::string& probe) {
        return kiv.WaitForOutput("no matches found in '" + probe + "'", 500ms);
      });
  ASSERT_TRUE(followed) << kiv.Stdout();
  processor::SourceHarness::Append(
      log,
      "10.0.0.1 [05/Nov/2019:11:40:08 +0100] \"GET /a HTTP/1.1\" host=shop.example\n"
      "- [05/Nov/2019:11:40:08 +0100] \"GET /dropped HTTP/1.1\"\n"
      "2001:db8::7 [05/Nov/2019:11:40:09 +0100] \"POST /b HTTP/2.0\"\n");
  // Two records from three lines, because the one with a dash as remote is dropped. The ASSERT
  // also guards the indexing of records below.
  ASSERT_EQ(sub.WaitFor(2, 10s), 2u) << kiv.Stdout();
  EXPECT_TRUE(kiv.WaitForOutput("remote (-) is empty: ignoring request", 5s)) << kiv.Stdout();
  kiv.Signal(SIGTERM);
  // SIGTERM must lead to an orderly end with status 0.
  EXPECT_EQ(kiv.Wait(10s), 0) << kiv.Stdout() << kiv.Stderr();
  const auto records = sub.Records();
  EXPECT_EQ(records[0].Url, "/a");
  EXPECT_EQ(records[0].Host, "shop.example");
  EXPECT_EQ(records[0].Source, "10.0.0.1");
  EXPECT_EQ(records[0].CreatedAt, 1572950408LL * 1'000'000'000);
  EXPECT_EQ(records[1].Method, "POST");
  EXPECT_EQ(records[1].Protocol, "HTTP/2.0");
  EXPECT_EQ(records[1].Source, "2001:db8::7");
  // This line has no host=, so the placeholder is published.
  EXPECT_EQ(records[1].Host, "[not available]");
}

// The log file is not created; the pattern alone stops the program.
TEST(RegexpLogIntegrationTest, PatternThatDoesNotCompileIsFatal) {
  NatsServer server;
  TempDir dir;
  const auto result =
      kiv::testing::Run(KivSpec(dir, server, "rx",
                                {"--regexp-log=" + dir.File("app.log"),
                                 "--regexp-log-pattern=(unclosed", "--regexp-log-fields=,a"}));
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("level=fatal"), std::string::npos) << result.out;
  // The quotes around the pattern are escaped because the log line puts the message itself in
  // quotes.
  EXPECT_NE(result.out.find(R"(Failed to compile regexp \"(unclosed\": missing ): (unclosed)"),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace kiv::testing
