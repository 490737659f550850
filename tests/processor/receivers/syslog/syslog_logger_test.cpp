// util-linux logger, a real syslog client, sending to the server over UDP, TCP with line
// framing and TCP with octet counting, in RFC 5424 and RFC 3164.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "processor/receivers/syslog/syslog_server.h"
#include "subprocess.h"
#include "syslog_clients.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;

// Starts a fresh server and collector for each combination of format and transport, lets the
// logger program send one access-log line, and compares the parsed message with what was sent. The
// server listens on port 0 and the port it got is read back for logger's arguments. The line must
// survive unchanged, without any framing or header left on it.
constexpr const char* kLine =
    R"(192.0.2.7 shop.example [05/Nov/2019:11:40:08 +0100] "GET /cart?id=1 HTTP/1.1" 200 512)";

// Uses the wall clock, since the result is compared with timestamps that another process writes
// into its messages.
std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(SyslogLoggerTest, LoggerMessagesArriveWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    SyslogFormat format;
  };
  const Case cases[] = {
      {"rfc5424 over udp", {"--rfc5424", "-d"}, SyslogFormat::kRfc5424},
      {"rfc5424 over tcp", {"--rfc5424", "--tcp"}, SyslogFormat::kRfc5424},
      {"rfc5424 over tcp, octet counted",
       {"--rfc5424", "--tcp", "--octet-count"},
       SyslogFormat::kRfc5424},
      {"rfc3164 over udp", {"--rfc3164", "-d"}, SyslogFormat::kRfc3164},
  };
  for (const Case& c : cases) {
    Collector collector;
    auto server = SyslogServer::Start({.listen = "127.0.0.1:0"}, collector);
    ASSERT_TRUE(server) << server.error().text;
    // Two seconds of slack on both sides. RFC 3164 times have whole seconds, so a message sent at
    // 8.9 s is stamped 8 s and would otherwise seem older than the test.
    const std::int64_t before = nowNanos() - 2'000'000'000;
    std::vector<std::string> argv = {"/usr/bin/logger",
                                     "-n",
                                     "127.0.0.1",
                                     "-P",
                                     std::to_string((*server)->Port()),
                                     "-t",
                                     "nginx"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.push_back(kLine);
    testing::ProcessSpec proc;
    proc.argv = argv;
    const auto result = testing::Run(proc, 20s);
    ASSERT_EQ(result.status, 0) << c.name << ": " << result.err;
    ASSERT_TRUE(collector.WaitFor(1)) << c.name;
    const CollectedMessage m = collector.Messages()[0];
    EXPECT_EQ(m.format, c.format) << c.name;
    EXPECT_TRUE(m.headerValid) << c.name;
    EXPECT_EQ(m.message, kLine) << c.name;
    EXPECT_EQ(m.appName, "nginx") << c.name;
    // logger's default priority is user.notice, 13, and 13 / 8 gives facility 1.
    EXPECT_EQ(m.Facility(), 1) << c.name;  // user, logger's default
    ASSERT_TRUE(m.timestamp) << c.name;
    EXPECT_GE(*m.timestamp, before) << c.name;
    EXPECT_LE(*m.timestamp, nowNanos() + 2'000'000'000) << c.name;
    // RFC 3164 has no structured data; with RFC 5424 logger adds a timeQuality element by itself.
    if (c.format == SyslogFormat::kRfc5424) {
      EXPECT_THAT(m.structuredData, ::testing::StartsWith("[timeQuality ")) << c.name;
    }
  }
}

}  // namespace
}  // namespace kiv::processor
