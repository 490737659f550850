/*
 * Tests the shop log at two levels: the parser, which turns one line into an item or an error, and
 * the replay, which turns a file into records. Test lines come from a valid default line with
 * single parts changed, and the expected items and records are built to match that default.
 * Replays go through RunReplay, whose outcome holds the final status, the records with their
 * arrival times, and the error and information texts. The later tests check the pauses between
 * records and what becomes of compressed, damaged and over-long input.
 */
#include "processor/replay/velmora24_log_replay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "gzip_text.h"
#include "processor/formats/velmora24_log_item.h"
#include "replay_harness.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;

// The defaults are mirrored in item() and shopRecord(), so a changed default has to be changed
// there too.
struct Line {
  std::string vhost = "www.shop.example:443";
  std::string client = "192.0.2.1";
  std::string time = "05/Nov/2019:14:05:09 +0100";
  std::string request = "GET /a?b=1 HTTP/1.1";
  std::string size = "512";
  std::string reqTime = "0";
  std::string tail;

  // The user, the status and the traffic, process and last client fields are fixed. The tail goes
  // after the closing quote of the client field, and no line end is added.
  std::string Text() const {
    return vhost + "***" + client + " - alice [" + time + "] \"" + request + "\" 200 " + size +
           " \"https://r.example/\" \"Mozilla/5.0 (X11; Linux)\" \"Traffic IN:310 OUT:2048\" "
           "\"ReqTime:" +
           reqTime + " sec\" \"Pid:4711\" \"Client: 192.0.2.1\"" + tail;
  }
};

// The text of a line with some parts changed.
std::string line(std::initializer_list<std::pair<std::string Line::*, std::string>> changes = {}) {
  Line l;
  // Each change names a member of Line through a pointer to member, as in {&Line::time, "..."}. If
  // a part is named twice, the later text stands.
  for (const auto& [part, text] : changes) l.*part = text;
  return l.Text();
}

// In nanoseconds. The default line says 14:05:09 at +0100, which is one hour earlier in UTC.
constexpr std::int64_t kAfternoon = 1572959109'000'000'000;  // 2019-11-05 13:05:09 UTC

// The zone is in seconds east of UTC: +0530 is 5 * 3600 + 30 * 60 = 19800, and -0500 is -18000.
// The virtual host keeps its port at this level; the replay removes it for the record.
Velmora24LogItem item(std::int64_t time = kAfternoon, int zone = 3600) {
  Velmora24LogItem it;
  it.Time = time;
  it.ZoneOffset = zone;
  it.Source = "192.0.2.1";
  it.Protocol = "HTTP/1.1";
  it.VirtualHost = "www.shop.example:443";
  it.Method = "GET";
  it.URL = "/a?b=1";
  it.Status = 200;
  it.Size = 512;
  it.Referer = "https://r.example/";
  it.UserAgent = "Mozilla/5.0 (X11; Linux)";
  it.User = "alice";
  return it;
}

// A line can fail in two ways. If its shape is wrong the error is "no match", as for the hour "4",
// which has one digit. If the shape fits but the time does not exist, as with hour 24 or 31
// November, the error quotes the time, with the blanks before the zone reduced to one.
TEST(Velmora24LineParserTest, LinesToItems) {
  struct Case {
    std::string name;
    std::string line;
    // Without an item, the line is expected to fail.
    std::optional<Velmora24LogItem> item;
    std::string error;
  } cases[] = {
      {"afternoon", line(), item(), ""},
      // The same time again, read from the line as formatted anew: blanks before the zone.
      {"blanks before the zone", line({{&Line::time, "05/Nov/2019:14:05:09 \t  +0100"}}), item(),
       ""},
      {"west of UTC", line({{&Line::time, "05/Nov/2019:08:05:09 -0500"}}), item(kAfternoon, -18000),
       ""},
      {"half-hour zone", line({{&Line::time, "05/Nov/2019:18:35:09 +0530"}}),
       item(kAfternoon, 19800), ""},
      {"month in capitals", line({{&Line::time, "05/NOV/2019:14:05:09 +0100"}}), item(), ""},
      {"size -", line({{&Line::size, "-"}}),
       [] {
         // A size of "-" is read as 0.
         auto it = item();
         it.Size = 0;
         return it;
       }(),
       ""},
      {"client between blanks, text after the client field",
       line({{&Line::client, " 192.0.2.1 "}, {&Line::tail, " \"extra\" 17"}}), item(), ""},
      {"hour 24", line({{&Line::time, "05/Nov/2019:24:05:09 +0100"}}), std::nullopt,
       R"(parsing time "05/Nov/2019:24:05:09 +0100": hour out of range)"},
      {"blanks before the zone of a wrong time",
       line({{&Line::time, "05/Nov/2019:24:05:09  +0100"}}), std::nullopt,
       R"(parsing time "05/Nov/2019:24:05:09 +0100": hour out of range)"},
      {"long month name", line({{&Line::time, "05/November/2019:14:05:09 +0100"}}), std::nullopt,
       R"(parsing time "05/November/2019:14:05:09 +0100")"},
      {"zone with a colon", line({{&Line::time, "05/Nov/2019:14:05:09 +01:00"}}), std::nullopt,
       R"(parsing time "05/Nov/2019:14:05:09 +01:00")"},
      {"day 31 of November", line({{&Line::time, "31/Nov/2019:14:05:09 +0100"}}), std::nullopt,
       R"(parsing time "31/Nov/2019:14:05:09 +0100": day out of range)"},
      {"request time of two digits", line({{&Line::reqTime, "10"}}), std::nullopt, "no match"},
      {"one-digit hour", line({{&Line::time, "05/Nov/2019:4:05:09 +0100"}}), std::nullopt,
       "no match"},
      {"request line of two words", line({{&Line::request, "GET /a"}}), std::nullopt, "no match"},
      {"plain Apache line",
       R"(192.0.2.1 - - [05/Nov/2019:14:05:09 +0100] "GET / HTTP/1.1" 200 5 "-" "ua")",
       std::nullopt, "no match"},
      {"empty line", "", std::nullopt, "no match"},
  };
  // One parser takes all cases in turn, so a failed line must not affect the next one.
  Velmora24LineParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parser.Parse(c.line);
    if (c.item) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, *c.item);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the beginning is compared, so a case may leave the end of the message open, as the
      // one with the long month name does.
      EXPECT_EQ(got.error().text.rfind(c.error, 0), 0u) << got.error().text;
    }
  }
}

// CreatedAt stays unset, because it depends on when the replay runs. The host is given without a
// port.
data::Request shopRecord(const std::string& source, const std::string& host) {
  data::Request r;
  r.IpSrc = r.Origin = r.Source = source;
  r.Host = host;
  r.Url = "/a?b=1";
  r.Method = "GET";
  r.Protocol = "HTTP/1.1";
  r.Referer = "https://r.example/";
  r.UserAgent = "Mozilla/5.0 (X11; Linux)";
  return r;
}

TEST(Velmora24LogReplayTest, LinesToRecords) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    bool vhost = false;
    std::vector<data::Request> records;  // CreatedAt not compared
    std::vector<std::string> errors;
  } cases[] = {
      {"one line", {line()}, false, {shopRecord("192.0.2.1", "www.shop.example")}, {}},
      {"two clients: the first",
       {line({{&Line::client, " 192.0.2.1, 10.0.0.1"}})},
       false,
       {shopRecord("192.0.2.1", "www.shop.example")},
       {}},
      {"use-vhost-as-source: address, address with port, name",
       {line({{&Line::vhost, "10.1.1.1"}}), line({{&Line::vhost, "10.1.1.1:8080"}}), line()},
       true,
       {shopRecord("10.1.1.1", "10.1.1.1"), shopRecord("192.0.2.1", "10.1.1.1"),
        shopRecord("192.0.2.1", "www.shop.example")},
       {}},
      {"bad lines are reported and skipped",
       {"junk", line({{&Line::time, "05/Nov/2019:24:05:09 +0100"}}), line()},
       false,
       {shopRecord("192.0.2.1", "www.shop.example")},
       {"no match", R"(parsing time "05/Nov/2019:24:05:09 +0100": hour out of range)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string text;
    // The log is written with "\r\n", which must leave no trace in the records or errors.
    for (const auto& l : c.lines) text += l + "\r\n";
    Velmora24LogReplay source(dir.Write("shop.log", text));
    config::Config config;
    config.UseVhostAsSource = c.vhost;
    config.UseXForwardedAsSource = true;  // nothing to act on in this layout
    config.Quiet = true;
    const ReplayOutcome out = RunReplay(source, config);
    // Unreadable lines do not end the replay, so the status is good in each case, even the one
    // with errors.
    ASSERT_TRUE(out.status.has_value()) << out.status.error().text;
    ASSERT_EQ(out.records.size(), c.records.size());
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      data::Request expected = c.records[i];
      // Taken over from the result, so that the comparison covers the other members only.
      expected.CreatedAt = out.records[i].CreatedAt;
      EXPECT_EQ(out.records[i], expected) << out.records[i].String();
    }
    EXPECT_EQ(out.errors, c.errors);
  }
}

// Logged 2 s apart with sleep 0: about 2 s apart, the information line before the wait in the
// local zone, or with the offset twice when the local zone has another offset.
TEST(Velmora24LogReplayTest, PacedByLoggedTimes) {
  // Has to be in place before the replay runs, because the information line depends on the local
  // zone. Berlin is at +0100 in November, which matches the first case and not the second.
  LocalZone zone("Europe/Berlin");
  struct Case {
    std::string name, first, second, info;
  } cases[] = {
      {"local zone", "05/Nov/2019:14:05:09 +0100", "05/Nov/2019:14:05:11 +0100",
       "2019-11-05 14:05:11 +0100 CET"},
      {"other zone", "05/Nov/2019:18:35:09 +0530", "05/Nov/2019:18:35:11 +0530",
       "2019-11-05 18:35:11 +0530 +0530"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The second line has no line end and must still become a record.
    Velmora24LogReplay source(dir.Write(
        "shop.log", line({{&Line::time, c.first}}) + "\n" + line({{&Line::time, c.second}})));
    config::Config config;
    const ReplayOutcome out = RunReplay(source, config);
    ASSERT_TRUE(out.status.has_value());
    ASSERT_EQ(out.records.size(), 2u);
    // Exactly 2 s, because the records carry times derived from the log; the arrivals below are
    // measured and need some room.
    EXPECT_EQ(out.records[1].CreatedAt - out.records[0].CreatedAt, 2'000'000'000);
    const auto gap = out.arrivals[1] - out.arrivals[0];
    EXPECT_GE(gap, 1800ms);
    EXPECT_LT(gap, 5s);
    // There is one information line for two records: the first goes out without a wait and is not
    // announced.
    EXPECT_EQ(out.infos, std::vector<std::string>{c.info});
  }
}

// With sleep, lines logged 5 s apart go about 1 s apart and carry the time they were made;
// quiet leaves out the information lines, trace adds one per record.
TEST(Velmora24LogReplayTest, FixedPauseQuietAndTrace) {
  testing::TempDir dir;
  Velmora24LogReplay source(
      dir.Write("shop.log", line({{&Line::time, "05/Nov/2019:14:05:09 +0100"}}) + "\n" +
                                line({{&Line::time, "05/Nov/2019:14:05:14 +0100"}}) + "\n"));
  config::Config config;
  config.SleepFor = 1s;
  config.Trace = true;
  config.Quiet = true;
  const ReplayOutcome out = RunReplay(source, config);
  ASSERT_TRUE(out.status.has_value());
  ASSERT_EQ(out.records.size(), 2u);
  const auto gap = out.arrivals[1] - out.arrivals[0];
  // The upper bound lies below the logged distance of 5 s, so pacing by the log would fail here.
  EXPECT_GE(gap, 900ms);
  EXPECT_LT(gap, 3s);
  // These times are taken from the clock as the records are made, so their distance is only about
  // 1 s.
  const auto made = out.records[1].CreatedAt - out.records[0].CreatedAt;
  EXPECT_GE(made, 900'000'000);
  EXPECT_LT(made, 3'000'000'000);
  // Trace lines come through even with quiet set, and they end in a line end of their own.
  EXPECT_EQ(out.infos, (std::vector<std::string>{"[192.0.2.1] /a?b=1\n", "[192.0.2.1] /a?b=1\n"}));
}

TEST(Velmora24LogReplayTest, FilesAndFailures) {
  std::string lines;
  // The lines share one logged time, so 50000 records pass without a pause. The number in the path
  // is used to check their order.
  for (int i = 0; i < 50000; ++i) {
    lines += line({{&Line::request, "GET /p" + std::to_string(i) + " HTTP/1.1"}}) + "\n";
  }
  const std::string compressed = testing::GzipText(lines);
  // The truncated file must give at least 1000 records but not all. In the over-long case, the
  // first 2000 bytes hold about nine whole lines; the next is cut and runs on into 70000 more
  // bytes, beyond the limit of 65536. The good lines after it must not be read, hence the maximum
  // of 20.
  struct FileCase {
    std::string name;
    std::string file;
    std::string content;
    std::size_t minRecords, maxRecords;
    std::string failure;  // after "read <path>: ", empty for none
    bool errorPerLine = false;
  } cases[] = {
      {"compressed in two members", "shop.log.gz",
       testing::GzipText(lines.substr(0, lines.size() / 3)) +
           testing::GzipText(lines.substr(lines.size() / 3)),
       50000, 50000, ""},
      {".gz name on a plain file", "shop.gz", lines, 0, 0, "gzip: invalid header"},
      {"compressed without the name", "shop.log", compressed, 0, 0, "", true},
      {"truncated", "shop.log.gz", compressed.substr(0, compressed.size() / 2), 1000, 49999,
       "unexpected EOF"},
      {"over-long line", "shop.log", lines.substr(0, 2000) + std::string(70000, 'x') + "\n" + lines,
       1, 20, "line "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Write(c.file, c.content);
    Velmora24LogReplay source(path);
    const ReplayOutcome out = RunReplay(source, config::Config{});
    // Equal numbers at each index show that records arrive in file order with no gap, before their
    // count is checked.
    for (std::size_t i = 0; i < out.records.size(); ++i) {
      ASSERT_EQ(out.records[i].Url, "/p" + std::to_string(i));
    }
    EXPECT_GE(out.records.size(), c.minRecords);
    EXPECT_LE(out.records.size(), c.maxRecords);
    if (c.failure.empty()) {
      EXPECT_TRUE(out.status.has_value()) << out.status.error().text;
    } else {
      ASSERT_FALSE(out.status.has_value());
      const std::string& text = out.status.error().text;
      EXPECT_EQ(text.rfind("read " + path + ": " + c.failure, 0), 0u) << text;
      // A failure in mid-file is reported on the error queue too; one at the start is not.
      if (c.maxRecords > 0) {
        // The error queue holds this text and nothing else, so the lines before the failure gave
        // no errors.
        EXPECT_EQ(out.errors, std::vector<std::string>{text});
      } else {
        EXPECT_TRUE(out.errors.empty());
      }
    }
    if (c.errorPerLine) {
      // Undecoded gzip data breaks into lines wherever a line end byte happens to occur, so the
      // exact number of errors is not pinned.
      EXPECT_GT(out.errors.size(), 10u);
      EXPECT_EQ(out.errors[0], "no match");
    } else if (c.failure.empty()) {
      EXPECT_TRUE(out.errors.empty());
    }
  }
}

}  // namespace
}  // namespace kiv::processor
