// Raw syslog input, framed and parsed as the server does, through the handler: the records it
// queues, or the standard-error lines of texts that do not match.

#include "processor/receivers/syslog/syslog_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/metrics.h"
#include "nginx_source_harness.h"
#include "processor/receivers/syslog/syslog_framing.h"
#include "processor/receivers/syslog/syslog_header.h"

namespace kiv::processor {
namespace {

using namespace std::string_literals;
using ::testing::MatchesRegex;

// Nanoseconds since the epoch. A message whose header carries no time gets this as its record's
// CreatedAt.
constexpr std::int64_t kReceived = 1797336000'000000000;  // 2026-12-15T12:00:00Z

// A line of the built-in format.
std::string builtIn(const std::string& remote, const std::string& uri,
                    const std::string& referer = "https://shop.example/",
                    const std::string& requestedWith = "XMLHttpRequest") {
  // The bracketed time is the same in every line and differs from the times the records are
  // expected to have, which shows that CreatedAt comes from the syslog header or the time of
  // receipt and not from the access log line.
  return remote + " shop.example [05/Nov/2019:11:40:08 +0100] \"GET " + uri +
         " HTTP/1.1\" 200 512 \"Example ISP\" 64500 \"" + referer + "\" \"Mozilla/5.0 (X11)\" " +
         requestedWith + " \"gzip, br\" \"de-DE,de;q=0.9\" \"text/html\" \"sid=abc; theme=dark\"";
}

// The record of a builtIn line.
data::Request record(const std::string& remote, const std::string& uri, std::int64_t createdAt,
                     const std::string& referer = "https://shop.example/",
                     const std::string& requestedWith = "XMLHttpRequest") {
  // Fields not set here keep their defaults, and the comparison covers the whole record. Status,
  // size, provider and network number of the line have no counterpart below.
  data::Request r;
  r.IpSrc = r.Origin = r.Source = remote;
  r.IpDst = "127.0.0.1";
  r.CreatedAt = createdAt;
  r.Url = uri;
  r.Method = "GET";
  r.Host = "shop.example";
  r.Protocol = "HTTP/1.1";
  r.Referer = referer;
  r.UserAgent = "Mozilla/5.0 (X11)";
  r.XRequestedWith = requestedWith;
  r.AcceptEncoding = "gzip, br";
  r.AcceptLanguage = "de-DE,de;q=0.9";
  r.Accept = "text/html";
  r.Cookie = "sid=abc; theme=dark";
  return r;
}

// The count is in bytes, not characters, which matters for texts outside ASCII.
std::string counted(const std::string& message) {
  return std::to_string(message.size()) + " " + message;
}

// Local times of RFC 3164 headers depend on the zone: these tests run in UTC.
class SyslogHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed TZ before local times are converted.
    tzset();
  }
};

TEST_F(SyslogHandlerTest, RawMessagesBecomeRecordsOrRejectedLines) {
  // Names just five variables, so the records expected for it leave host, referer, cookie and the
  // other fields at their defaults.
  const std::string customFormat = R"($remote_addr "$method $uri $protocol" "$useragent")";
  data::Request custom;
  custom.IpSrc = custom.Origin = custom.Source = "198.51.100.1";
  custom.IpDst = "127.0.0.1";
  custom.CreatedAt = kReceived;
  custom.Method = "POST";
  custom.Url = "/api";
  custom.Protocol = "HTTP/2.0";
  custom.UserAgent = "curl/8";
  data::Request forwarded = custom;
  forwarded.XForwardedFor = "203.0.113.9, 10.0.0.1";

  struct Case {
    const char* name;
    std::string format;  // empty: the built-in one
    std::string stream;  // bytes of one connection
    std::vector<data::Request> records;
    std::vector<std::string> rejected;  // texts the rejected lines carry after their stamp
  };
  // Header times become UTC nanoseconds: 11:40:08+01:00 is 10:40:08 UTC, or 1572950408 seconds,
  // and Dec 15 13:14:15 is 4455 seconds after kReceived, or 1797340455. Only a value that is
  // exactly "(null)" turns empty; "(null)x" and "null" stay. A byte order mark is not stripped and
  // ends up in the address. Hour 25 makes the header malformed, so the handler sees an empty text,
  // which is then rejected like any other mismatch.
  const Case cases[] = {
      {"5424 with fraction and offset",
       "",
       "<190>1 2019-11-05T11:40:08.123456789+01:00 web01 nginx - - - " +
           builtIn("192.0.2.7", "/cart?id=1") + "\n",
       {record("192.0.2.7", "/cart?id=1", 1572950408'123456789)},
       {}},
      {"5424 with structured data",
       "",
       R"(<190>1 2026-12-15T12:00:01Z web01 nginx 42 access [meta@1 a="x]y" b="\"q\""] )" +
           builtIn("192.0.2.8", "/") + "\n",
       {record("192.0.2.8", "/", 1797336001'000000000)},
       {}},
      {"5424 with nil time and nil structured data",
       "",
       counted("<190>1 - web01 nginx - - - " + builtIn("2001:db8::1", "/ab")),
       {record("2001:db8::1", "/ab", kReceived)},
       {}},
      {"byte order mark kept",
       "",
       "<190>1 - - - - - - \xEF\xBB\xBF" + builtIn("192.0.2.9", "/bom") + "\n",
       {record("\xEF\xBB\xBF"s + "192.0.2.9", "/bom", kReceived)},
       {}},
      {"(null) values",
       "",
       "<190>1 - - - - - - " + builtIn("192.0.2.10", "/n", "(null)", "(null)") + "\n" +
           "<190>1 - - - - - - " + builtIn("192.0.2.11", "/m", "(null)x", "null") + "\n",
       {record("192.0.2.10", "/n", kReceived, "", ""),
        record("192.0.2.11", "/m", kReceived, "(null)x", "null")},
       {}},
      {"custom format lacking cookie",
       customFormat,
       R"(<14>1 - - - - - - 198.51.100.1 "POST /api HTTP/2.0" "curl/8")"
       "\n",
       {custom},
       {}},
      {"forwarded-for variable",
       customFormat + R"( "$http_x_forwarded_for")",
       R"(<14>1 - - - - - - 198.51.100.1 "POST /api HTTP/2.0" "curl/8" "203.0.113.9, 10.0.0.1")"
       "\n",
       {forwarded},
       {}},
      {"3164 message",
       "",
       "<190>Dec 15 13:14:15 web01 nginx: " + builtIn("192.0.2.12", "/bsd") + "\n",
       {record("192.0.2.12", "/bsd", 1797340455'000000000)},
       {}},
      {"3164 then 5424 on one connection",
       "",
       "<190>Dec 15 13:14:15 web01 nginx: " + builtIn("192.0.2.13", "/first") + "\n" +
           counted("<190>1 2026-12-15T13:14:16Z web01 nginx - - - " +
                   builtIn("192.0.2.14", "/second")),
       {record("192.0.2.13", "/first", 1797340455'000000000),
        record("192.0.2.14", "/second", 1797340456'000000000)},
       {}},
      {"not matching, then matching",
       "",
       "<190>1 - - - - - - garbage\n<190>1 - - - - - - " + builtIn("192.0.2.15", "/ok") + "\n",
       {record("192.0.2.15", "/ok", kReceived)},
       {"access log line 'garbage' does not match given format '^"}},
      {"malformed header gives an empty text",
       "",
       "<190>1 2026-12-15T25:00:00Z - - - - - " + builtIn("192.0.2.16", "/x") + "\n",
       {},
       {"access log line '' does not match given format '^"}},
  };
  // Each case gets its own channels, harness and handler, so no records or rejected lines carry
  // over from the one before.
  for (const Case& c : cases) {
    config::Config config;
    config.SyslogFormat = c.format;
    Channels channels;
    SourceHarness harness(channels);
    std::mutex mu;  // guards rejected
    std::vector<std::string> rejected;
    auto handler = SyslogHandler::Build(config, channels, [&](std::string_view line) {
      std::lock_guard lock(mu);
      rejected.emplace_back(line);
    });
    ASSERT_TRUE(handler) << c.name;
    SyslogStreamFramer framer;
    framer.Feed(c.stream, [&](std::string_view frame) {
      // Handle returns true for rejected texts too: a line that does not match is reported through
      // the callback and does not count as a failure to take the message.
      EXPECT_TRUE(handler->Handle(ParseSyslogMessage(frame, kReceived))) << c.name;
    });
    ASSERT_TRUE(harness.WaitForCounts(c.records.size(), 0)) << c.name;
    harness.Finish();
    const auto records = harness.Records();
    // Has to stop the test on a mismatch, because the loop below indexes both vectors with the
    // same i.
    ASSERT_EQ(records.size(), c.records.size()) << c.name;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i], c.records[i]) << c.name << "\n"
                                          << records[i].String() << "\n"
                                          << c.records[i].String();
    }
    EXPECT_TRUE(harness.Errors().empty()) << c.name;
    ASSERT_EQ(rejected.size(), c.rejected.size()) << c.name;
    for (std::size_t i = 0; i < rejected.size(); ++i) {
      // The stamp "YYYY/MM/DD HH:MM:SS " is 10 + 1 + 8 + 1 = 20 characters long. It holds the
      // current time, so only its shape is checked, and the text is compared from position 20.
      EXPECT_THAT(rejected[i].substr(0, 20),
                  MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "))
          << c.name;
      EXPECT_EQ(rejected[i].back(), '\n') << c.name;
      // Compares just the start, since the rest of the line goes on with the pattern made from the
      // format.
      EXPECT_EQ(rejected[i].substr(20, c.rejected[i].size()), c.rejected[i]) << c.name;
    }
  }
}

// A sender's flood of garbage: every message is counted, at most 100 lines a second reach
// standard error, each with the sender's text cut to 1 KiB, and a valid message right after the
// flood is published.
TEST_F(SyslogHandlerTest, GarbageFloodIsCountedAndBounded) {
  config::Config config;
  Channels channels;
  SourceHarness harness(channels);
  std::vector<std::string> rejected;
  auto handler = SyslogHandler::Build(config, channels,
                                      [&](std::string_view line) { rejected.emplace_back(line); });
  ASSERT_TRUE(handler);
  // The counter is shared by the whole process, so the test checks its increase and not its value.
  const std::uint64_t before = base::Metrics::Get().Rejected.Value();
  const std::string huge(100 * 1024, 'x');
  // The huge text goes first so that it falls among the lines still written and can be examined as
  // rejected[0].
  EXPECT_TRUE(handler->Handle(ParseSyslogMessage("<190>1 - - - - - - " + huge, kReceived)));
  for (int i = 0; i < 999; ++i) {
    EXPECT_TRUE(handler->Handle(ParseSyslogMessage("<190>1 - - - - - - garbage", kReceived)));
  }
  // The limit concerns the written lines alone; a matching message after 1000 rejected ones still
  // becomes a record.
  EXPECT_TRUE(handler->Handle(
      ParseSyslogMessage("<190>1 - - - - - - " + builtIn("192.0.2.1", "/after"), kReceived)));
  ASSERT_TRUE(harness.WaitForCounts(1, 0));
  harness.Finish();
  EXPECT_EQ(harness.Records().front().Url, "/after");
  EXPECT_EQ(base::Metrics::Get().Rejected.Value() - before, 1000u);
  // All within one second on any machine that runs this test.
  ASSERT_EQ(rejected.size(), RejectLog::kEntriesPerSecond);
  // The first 1024 bytes are kept, followed by an ellipsis and the full size, 100 * 1024 = 102400
  // bytes.
  const std::string cut = "access log line '" + std::string(1024, 'x') + "\u2026 (102400 bytes)' ";
  EXPECT_EQ(rejected[0].substr(20, cut.size()), cut);
  // The line also quotes the pattern, so the bound grows with the length of the built-in format.
  // It stays far below the 100 KiB that were sent.
  EXPECT_LT(rejected[0].size(), 1024u + 20 + 64 + 2 * kSyslogBuiltInFormat.size() + 512);
  // The latest possible time point lies past the end of the current second, so the summary is due
  // without any waiting.
  EXPECT_EQ(channels.Rejects.TakeSummary(RejectLog::Clock::time_point::max()),
            "900 more inputs rejected in the last second");
}

// With Trace set, a message yields an info line of the client address from the access log text and
// the URL with its query, besides the record itself.
TEST_F(SyslogHandlerTest, TraceLinePrecedesEveryRecord) {
  config::Config config;
  config.Trace = true;
  Channels channels;
  SourceHarness harness(channels);
  auto handler = SyslogHandler::Build(config, channels);
  ASSERT_TRUE(handler);
  EXPECT_TRUE(handler->Handle(
      ParseSyslogMessage("<190>1 - - - - - - " + builtIn("192.0.2.1", "/t?x=1"), kReceived)));
  ASSERT_TRUE(harness.WaitForCounts(1, 0, 1));
  EXPECT_EQ(harness.Infos(), std::vector<std::string>{"[192.0.2.1] /t?x=1\n"});
}

// A format that cannot be turned into a pattern is reported by Build itself, before any message is
// handled.
TEST_F(SyslogHandlerTest, FormatWithoutValidPatternFailsToBuild) {
  config::Config config;
  config.SyslogFormat = R"($a\x)";
  Channels channels;
  const auto handler = SyslogHandler::Build(config, channels);
  ASSERT_FALSE(handler);
  EXPECT_NE(handler.error().text.find("gives no valid pattern"), std::string::npos);
}

// The time is in seconds here, unlike the nanoseconds of the messages. The test has no fixture, so
// it sets the zone itself; in UTC 1572950408 is 10:40:08.
TEST(SyslogStampedLineTest, LocalDateAndTimeBeforeTheText) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(StampedLine("text", 1572950408), "2019/11/05 10:40:08 text\n");
}

}  // namespace
}  // namespace kiv::processor
