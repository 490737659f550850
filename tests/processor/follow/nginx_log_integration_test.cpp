// The nginx-format sources in the whole program: build/kiv replays and follows logs in a temp
// dir and publishes to a real nats-server, where a subscriber decodes the records.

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

constexpr const char* kFormat =
    R"x($remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent )x"
    R"x("$http_referer" "$http_user_agent" "$http_x_forwarded_for")x";

// Builds one line in the layout of kFormat, line feed included; the two must change together, or
// kiv rejects the lines as not matching.
std::string line(const std::string& remote, const std::string& url, const std::string& time,
                 const std::string& xff = "-") {
  return remote + " - - [" + time + "] \"GET " + url + " HTTP/1.1\" 200 5 \"http://ref/\" " +
         "\"Agent/2\" \"" + xff + "\"\n";
}

TEST(NginxLogIntegrationTest, ReplayIsPacedAndPublished) {
  NatsServer server;
  // Subscribed before kiv starts, since a plain NATS subject delivers only to subscriptions that
  // exist at the time of publishing.
  Subscriber sub(server.Url(), "nginx");
  TempDir dir;
  const std::string log = dir.Write(
      "access.log",
      line("10.0.0.1", "/first", "05/Nov/2019:11:40:08 +0100") + "not a line\n" +
          line("10.0.0.2", "/second", "05/Nov/2019:11:40:09 +0100", "203.0.113.7, 10.0.0.1"));
  const auto start = std::chrono::steady_clock::now();
  const auto result = kiv::testing::Run(KivSpec(
      dir, server, "nginx",
      {"--nginx-replay=" + log, "--nginx-format=" + std::string(kFormat), "--hostname=web01"}));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // The two valid lines are stamped one second apart, so a paced replay needs about that long; 900
  // ms leaves some slack.
  EXPECT_GE(elapsed, 900ms);
  // The bad line is reported but does not end the replay: the line after it still arrives as the
  // second record.
  EXPECT_NE(result.out.find("access log line 'not a line' does not match given format"),
            std::string::npos)
      << result.out;
  ASSERT_EQ(sub.WaitFor(2, 10s), 2u);
  const auto records = sub.Records();
  EXPECT_EQ(records[0].Url, "/first");
  EXPECT_EQ(records[0].Source, "10.0.0.1");
  EXPECT_EQ(records[0].Host, "web01");
  EXPECT_EQ(records[0].UserAgent, "Agent/2");
  EXPECT_EQ(records[1].Url, "/second");
  EXPECT_EQ(records[1].Source, "203.0.113.7");
  EXPECT_EQ(records[1].IpSrc, "203.0.113.7");
  EXPECT_EQ(records[1].CreatedAt - records[0].CreatedAt, 1'000'000'000);
}

TEST(NginxLogIntegrationTest, FollowsAGrowingLogUntilTerminated) {
  NatsServer server;
  Subscriber sub(server.Url(), "nginx");
  TempDir dir;
  const std::string log = dir.Write("access.log", "");
  Subprocess kiv(KivSpec(
      dir, server, "nginx",
      {"--nginx-log=" + dir.File("*.log"), "--nginx-format=" + std::string(kFormat), "--quiet"}));
  // Probe lines are rejected with an error that names them; once one is reported, the log is
  // followed.
  const bool followed = processor::SourceHarness::ProbeUntilFollowed(
      log, [&](const std::string& probe) { return kiv.WaitForOutput("'" + probe + "'", 500ms); });
  ASSERT_TRUE(followed) << kiv.Stdout();
  // Written only once a probe has been reported, so that following has surely begun. Probes are
  // rejected, so just these two lines count towards the records awaited below.
  processor::SourceHarness::Append(log, line("10.0.0.1", "/a", "05/Nov/2019:11:40:08 +0100") +
                                            line("10.0.0.2", "/b", "05/Nov/2019:11:40:09 +0100"));
  ASSERT_EQ(sub.WaitFor(2, 10s), 2u) << kiv.Stdout();
  // Following has no end of its own, so the signal comes after both records are in; kiv must then
  // still exit with 0.
  kiv.Signal(SIGTERM);
  EXPECT_EQ(kiv.Wait(10s), 0) << kiv.Stdout() << kiv.Stderr();
  const auto records = sub.Records();
  EXPECT_EQ(records[0].Url, "/a");
  // 11:40:08 at +0100 is 10:40:08 UTC, or 1572950408 s, held in nanoseconds; LL keeps the product
  // from overflowing an int.
  EXPECT_EQ(records[0].CreatedAt, 1572950408LL * 1'000'000'000);
  // The text used when no --hostname is passed, unlike in the replay test.
  EXPECT_EQ(records[0].Host, "[not available]");
  EXPECT_EQ(records[1].Url, "/b");
  EXPECT_EQ(records[1].Source, "10.0.0.2");
}

TEST(NginxLogIntegrationTest, FormatWithoutValidPatternEndsTheReplay) {
  NatsServer server;
  TempDir dir;
  const std::string log =
      dir.Write("access.log", line("10.0.0.1", "/a", "05/Nov/2019:11:40:08 +0100"));
  const auto result = kiv::testing::Run(
      KivSpec(dir, server, "nginx", {"--nginx-replay=" + log, R"(--nginx-format=$a\x)"}));
  // The source's error is logged; the process then stops normally.
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // The exit status is the same as after a good replay, so this message is what shows that the
  // format was refused.
  EXPECT_NE(result.out.find("gives no valid pattern"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace kiv::testing
