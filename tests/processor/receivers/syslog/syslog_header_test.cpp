// Syslog headers, RFC 5424 and RFC 3164, taken apart.

#include "processor/receivers/syslog/syslog_header.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kiv::processor {
namespace {

using namespace std::string_literals;

// The defaults describe a valid header with every field absent, -1 standing for no priority, so a
// case names only what differs. Designated initializers must follow the order of declaration, so
// moving a member here breaks the cases that name it.
struct Expected {
  bool headerValid = true;
  int priority = -1;
  std::optional<std::int64_t> timestamp = std::nullopt;
  std::string hostname = {}, appName = {}, procId = {}, msgId = {}, structuredData = {},
              message = {};
};

// The checks are not fatal, so one wrong field does not hide the others, and the case name in the
// output tells which input failed.
void expectMessage(const SyslogMessage& m, const Expected& e, const char* name) {
  EXPECT_EQ(m.headerValid, e.headerValid) << name;
  EXPECT_EQ(m.priority, e.priority) << name;
  EXPECT_EQ(m.timestamp, e.timestamp) << name;
  EXPECT_EQ(m.hostname, e.hostname) << name;
  EXPECT_EQ(m.appName, e.appName) << name;
  EXPECT_EQ(m.procId, e.procId) << name;
  EXPECT_EQ(m.msgId, e.msgId) << name;
  EXPECT_EQ(m.structuredData, e.structuredData) << name;
  EXPECT_EQ(m.message, e.message) << name;
}

// For RFC 5424 input this must come back unchanged in received and never stand in for a missing
// timestamp. For RFC 3164 input it supplies the year that the header lacks.
constexpr std::int64_t kReceivedAt = 1797336000'000000000;  // 2026-12-15T12:00:00Z

TEST(SyslogHeaderTest, Rfc5424) {
  struct Case {
    const char* name;
    std::string input;
    Expected expected;
  };
  // Offsets are subtracted to get UTC: 05:14:15-07:00 is 12:14:15 UTC. Structured data is kept
  // raw, with its escapes, and an escaped bracket does not end it. One space separates the
  // message, and further ones belong to it. A malformed header keeps the fields read before the
  // fault and gives no message: a bad month leaves just the priority, a message id of 33
  // characters also leaves host, application and process. Priority 192 is past the maximum of 23 *
  // 8 + 7 = 191 and stays at -1.
  const Case cases[] = {
      {"fraction in utc with bom",
       "<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - \xEF\xBB\xBFsu failed",
       {.priority = 34,
        .timestamp = 1065910455'003000000,
        .hostname = "mymachine.example.com",
        .appName = "su",
        .msgId = "ID47",
        .message = "\xEF\xBB\xBFsu failed"}},
      {"microseconds and negative offset",
       "<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time",
       {.priority = 165,
        .timestamp = 1061727255'000003000,
        .hostname = "192.0.2.1",
        .appName = "myproc",
        .procId = "8710",
        .message = "%% It's time"}},
      {"nanoseconds and positive offset",
       "<13>1 2019-11-05T11:40:08.123456789+01:00 h a p m - x",
       {.priority = 13,
        .timestamp = 1572950408'123456789,
        .hostname = "h",
        .appName = "a",
        .procId = "p",
        .msgId = "m",
        .message = "x"}},
      {"structured data",
       R"(<165>1 2003-10-11T22:14:15.003Z host evntslog - ID47 [exampleSDID@32473 iut="3" )"
       R"(eventSource="Application"][b x="q\"\]\\"] An application event)",
       {.priority = 165,
        .timestamp = 1065910455'003000000,
        .hostname = "host",
        .appName = "evntslog",
        .msgId = "ID47",
        .structuredData = R"([exampleSDID@32473 iut="3" eventSource="Application"][b x="q\"\]\\"])",
        .message = "An application event"}},
      {"nil values and no message", "<0>1 - - - - - -", {.priority = 0}},
      {"nil time and spaces kept in message",
       "<14>1 - - - - - -  two  blanks ",
       {.priority = 14, .message = " two  blanks "}},
      {"month out of range",
       "<34>1 2003-13-11T22:14:15Z h a p m - msg",
       {.headerValid = false, .priority = 34}},
      {"day the month lacks",
       "<34>1 2003-02-29T22:14:15Z h a p m - msg",
       {.headerValid = false, .priority = 34}},
      {"offset without colon",
       "<34>1 2003-10-11T22:14:15+0100 h a p m - msg",
       {.headerValid = false, .priority = 34}},
      {"unterminated structured data",
       R"(<34>1 - h a p m [id x="1" msg)",
       {.headerValid = false,
        .priority = 34,
        .hostname = "h",
        .appName = "a",
        .procId = "p",
        .msgId = "m"}},
      {"no space after structured data",
       "<34>1 - h a p m -msg",
       {.headerValid = false,
        .priority = 34,
        .hostname = "h",
        .appName = "a",
        .procId = "p",
        .msgId = "m"}},
      {"priority out of range", "<192>1 - h a p m - msg", {.headerValid = false}},
      {"msgid too long",
       "<34>1 - h a p " + std::string(33, 'm') + " - msg",
       {.headerValid = false, .priority = 34, .hostname = "h", .appName = "a", .procId = "p"}},
      {"missing fields",
       "<34>1 - h a",
       {.headerValid = false, .priority = 34, .hostname = "h", .appName = "a"}},
  };
  for (const Case& c : cases) {
    const SyslogMessage m = ParseSyslogMessage(c.input, kReceivedAt);
    // A malformed header does not change the format: the message is still reported as RFC 5424,
    // and headerValid alone tells that parsing failed.
    EXPECT_EQ(m.format, SyslogFormat::kRfc5424) << c.name;
    EXPECT_EQ(m.received, kReceivedAt) << c.name;
    expectMessage(m, c.expected, c.name);
  }
}

// RFC 3164 times are read in the local zone: a zone with summer time, given in POSIX form.
class SyslogHeader3164Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because the setenv below may invalidate the pointer from getenv. An
    // empty optional means that TZ was not set, which is not the same as set to an empty text.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // POSIX offsets count westwards, so CET-1 is one hour ahead of UTC. Summer time runs from the
    // last Sunday of March to the last Sunday of October, where it ends at 03:00.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  // Restores the zone for later tests in the same process; tzset is needed here too, or the C
  // library could keep using the zone of this fixture.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(SyslogHeader3164Test, Rfc3164) {
  struct Case {
    const char* name;
    std::string input;
    std::int64_t received;
    Expected expected;
  };
  // Dec 15 21:30:08 is winter time, 20:30:08 UTC, while Jun 5 08:00:00 is summer time, 06:00:00
  // UTC. The December case is received at 00:00:05 local time on January 1; taking the year of
  // receipt would put the message almost a year ahead, so the previous year is expected, 6 seconds
  // earlier. A word ending in a colon is the tag even where a host could stand. When the time
  // cannot be read, as with Feb 30, everything after the priority becomes the message.
  const Case cases[] = {
      {"nginx style",
       "<190>Dec 15 21:30:08 web01 nginx: 1.2.3.4 example.com x",
       kReceivedAt,
       {.priority = 190,
        .timestamp = 1797366608'000000000,
        .hostname = "web01",
        .appName = "nginx",
        .message = "1.2.3.4 example.com x"}},
      {"summer time, padded day and pid",
       "<13>Jun  5 08:00:00 host app[123]: text",
       kReceivedAt,
       {.priority = 13,
        .timestamp = 1780639200'000000000,
        .hostname = "host",
        .appName = "app",
        .procId = "123",
        .message = "text"}},
      {"no host",
       "<13>Dec 15 21:30:08 nginx: text",
       kReceivedAt,
       {.priority = 13, .timestamp = 1797366608'000000000, .appName = "nginx", .message = "text"}},
      {"no tag",
       "<13>Dec 15 21:30:08 host just text",
       kReceivedAt,
       {.priority = 13,
        .timestamp = 1797366608'000000000,
        .hostname = "host",
        .message = "just text"}},
      {"no time", "<13>just some text", kReceivedAt, {.priority = 13, .message = "just some text"}},
      {"no priority",
       "Dec 15 21:30:08 host tag: text",
       kReceivedAt,
       {.timestamp = 1797366608'000000000,
        .hostname = "host",
        .appName = "tag",
        .message = "text"}},
      {"rfc 3339 time",
       "<13>2026-12-15T21:30:08.5+01:00 host tag: text",
       kReceivedAt,
       {.priority = 13,
        .timestamp = 1797366608'500000000,
        .hostname = "host",
        .appName = "tag",
        .message = "text"}},
      {"december received in january",
       "<13>Dec 31 23:59:59 host tag: text",
       1798758005'000000000,
       {.priority = 13,
        .timestamp = 1798757999'000000000,
        .hostname = "host",
        .appName = "tag",
        .message = "text"}},
      {"day the month lacks",
       "<13>Feb 30 10:00:00 host tag: x",
       kReceivedAt,
       {.priority = 13, .message = "Feb 30 10:00:00 host tag: x"}},
  };
  for (const Case& c : cases) {
    const SyslogMessage m = ParseSyslogMessage(c.input, c.received);
    EXPECT_EQ(m.format, SyslogFormat::kRfc3164) << c.name;
    // None of these cases expects an invalid header: what does not fit the RFC 3164 layout stays
    // in the message instead of being refused.
    expectMessage(m, c.expected, c.name);
  }
}

}  // namespace
}  // namespace kiv::processor
