/*
 * Feeds JSON log lines to the WebSphere Commerce replay and checks the records, errors, pauses and
 * final status that come out. A line must be valid JSON with members of the right types, and its
 * time must be a whole number of seconds in a string; otherwise the line is reported on the error
 * queue and the replay goes on. A failure to open or read the file instead ends the replay with a
 * bad status. The line table covers decoding and the choice of the source; the later tests cover
 * pacing, trace output and damaged files.
 */
#include "processor/replay/websphere_commerce_log_replay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "gzip_text.h"
#include "replay_harness.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;

// Holds members that leave no trace in the record, among them a nested object with a Path of its
// own, which must not replace the outer one. The last piece needs the delimiter j because the user
// agent ends in a parenthesis followed by a quote, which would close a plain raw string early.
const std::string kFull =
    R"({"time":"1572950408","timestamp":5,"SourceIP":"192.0.2.1",)"
    R"("X-Forwarded-For":"198.51.100.7, 203.0.113.9","True-Client-IP":"198.51.100.7",)"
    R"("Protocol":"HTTP/1.1","VirtualHost":"www.shop.example:443","WebServerPort":443,)"
    R"("Method":"GET","Path":"/a","Query":"?b=1","StatusCode":200,"SizeInBytes":5,)"
    R"("elapsedTime":12,"Referer":"https://r.example/","AppServer":"app1","JSESSIONID":"s1",)"
    R"j("UserAgent":"Mozilla/5.0 (X11)","Unknown":{"nested":[1,"x",{"Path":3}]}})j";

// A line with the given members after a time that never waits.
std::string line(const std::string& members) {
  // The members are JSON text and go in as they are. Without members the comma has to go too,
  // since a comma before the closing brace is a syntax error. Lines with the same time follow each
  // other without a pause.
  return R"({"time":"1572950408")" + (members.empty() ? "" : "," + members) + "}";
}

// Members not named here keep their defaults, which is what a line without those members must
// give.
data::Request record(const std::string& source, const std::string& url,
                     const std::string& host = "") {
  data::Request r;
  r.IpSrc = r.Origin = r.Source = source;
  r.Url = url;
  r.Host = host;
  return r;
}

// XForwardedFor holds the whole list whichever address was chosen as the source. The Url is path
// and query joined, and the host has lost its port.
data::Request fullRecord(const std::string& source) {
  data::Request r = record(source, "/a?b=1", "www.shop.example");
  r.XForwardedFor = "198.51.100.7, 203.0.113.9";
  r.Method = "GET";
  r.Protocol = "HTTP/1.1";
  r.Referer = "https://r.example/";
  r.UserAgent = "Mozilla/5.0 (X11)";
  return r;
}

// Left empty in a case, both are off.
struct Options {
  bool vhost = false;
  bool forwarded = false;
};

// Good lines are expected in records and bad ones in errors, each list in file order. How the two
// lists interleave is not compared.
struct LineCase {
  std::string name;
  std::vector<std::string> lines;
  Options options;
  std::vector<data::Request> records;  // CreatedAt not compared
  std::vector<std::string> errors;     // the beginning of each error
};

// When a line has both a wrong type and broken syntax, the syntax error is the one reported:
// {"time":1, "Path": gives "unexpected end of JSON input" and not the complaint about the number.
// Members are matched by name without regard to case, and a later one replaces an earlier one, so
// "PATH":"/x" followed by "path":"/y" gives /y.
TEST(WebsphereCommerceLogReplayTest, LinesToRecords) {
  const LineCase cases[] = {
      {"every member", {kFull}, {}, {fullRecord("192.0.2.1")}, {}},
      {"use-x-forwarded: the first forwarded address",
       {kFull},
       {.forwarded = true},
       {fullRecord("198.51.100.7")},
       {}},
      {"use-vhost-as-source: a name is no source",
       {kFull},
       {.vhost = true},
       {fullRecord("192.0.2.1")},
       {}},
      {"both options: forwarded-for wins",
       {line(R"("SourceIP":"192.0.2.1","VirtualHost":"10.1.1.1","X-Forwarded-For":"10.9.9.9")")},
       {.vhost = true, .forwarded = true},
       {[] {
         // The record helper has no parameter for the forwarded list, so it is added here.
         auto r = record("10.9.9.9", "", "10.1.1.1");
         r.XForwardedFor = "10.9.9.9";
         return r;
       }()},
       {}},
      {"use-vhost-as-source: an address, one with a port, one before a comma",
       {line(R"("SourceIP":"192.0.2.1","VirtualHost":"10.1.1.1")"),
        line(R"("SourceIP":"192.0.2.1","VirtualHost":"10.1.1.1:8080")"),
        line(R"("SourceIP":"192.0.2.1","VirtualHost":"2001:db8::1,www.shop.example")"),
        line(R"("SourceIP":"192.0.2.1","VirtualHost":",10.1.1.1")")},
       {.vhost = true},
       {record("10.1.1.1", "", "10.1.1.1"), record("192.0.2.1", "", "10.1.1.1"),
        record("2001:db8::1", "", "2001"), record("192.0.2.1", "", ",10.1.1.1")},
       {}},
      {"the virtual host is cut only for use-vhost-as-source",
       {line(R"("VirtualHost":"www.shop.example,10.1.1.1:80")")},
       {},
       {record("", "", "www.shop.example,10.1.1.1")},
       {}},
      {"a source with a comma: the first part, trimmed",
       {line(R"("SourceIP":" 192.0.2.1 , 192.0.2.2")")},
       {},
       {record("192.0.2.1", "")},
       {}},
      {"path and query",
       {line(R"("Path":"/a","Query":"?b=1")"), line(R"("Path":"/a","Query":"b=1")"),
        line(R"("Path":"/a","Query":"-")"), line(R"("Path":"/a","Query":"")"),
        line(R"("Path":"/a","Query":null)")},
       {},
       {record("", "/a?b=1"), record("", "/ab=1"), record("", "/a"), record("", "/a"),
        record("", "/a")},
       {}},
      {"names without regard to case; the last of a name wins",
       {R"({"TIME":"1572950408","sourceip":"192.0.2.7","PATH":"/x","path":"/y"})"},
       {},
       {record("192.0.2.7", "/y")},
       {}},
      {"every line starts empty",
       {line(R"("SourceIP":"192.0.2.1","Path":"/a")"), line(R"("SourceIP":null)"), line("")},
       {},
       {record("192.0.2.1", "/a"), record("", ""), record("", "")},
       {}},
      {"a negative time", {R"({"time":"-5","Path":"/a"})"}, {}, {record("", "/a")}, {}},
      {"type mismatches",
       {R"({"time":1572950408})", line(R"("StatusCode":"200")"), line(R"("StatusCode":1.5)"),
        line(R"("StatusCode":9223372036854775808)"), line(R"("Method":true)"),
        line(R"("Path":{"a":1})"), line(R"("Query":["?a"])"), "[1]", R"("text")"},
       {},
       {},
       {R"(cannot decode JSON number into member "time" (string))",
        R"(cannot decode JSON string into member "StatusCode" (64-bit integer))",
        R"(cannot decode JSON number 1.5 into member "StatusCode" (64-bit integer))",
        R"(cannot decode JSON number 9223372036854775808 into member "StatusCode")",
        R"(cannot decode JSON boolean into member "Method" (string))",
        R"(cannot decode JSON object into member "Path" (string))",
        R"(cannot decode JSON array into member "Query" (string))",
        "cannot decode JSON array into a WebSphere Commerce log line",
        "cannot decode JSON string into a WebSphere Commerce log line"}},
      {"numbers that fit",
       {line(R"("StatusCode":-9223372036854775808,"SizeInBytes":9223372036854775807,"Path":"/n")")},
       {},
       {record("", "/n")},
       {}},
      {"not JSON, an empty line, a syntax error after a mismatch, text after the object",
       {"GET / HTTP/1.1", "", R"({"time":1, "Path":)", line("") + " x"},
       {},
       {},
       {"invalid character 'G' looking for beginning of value", "unexpected end of JSON input",
        "unexpected end of JSON input", "invalid character 'x' after top-level value"}},
      {"syntax errors",
       {R"({"time":"1",})", R"({"time":"1" "Path":"/a"})", R"({"time":"1","n":01})",
        R"({"time":"1","n":-})", R"({"time":"1","n":1.})", R"({"time":"1","n":tru})",
        R"({"time":"1","n":[1,]})", R"({"time":"1","n":{"a" 1}})", "{\"time\":\"1\x01\"}",
        R"({"time":"1","Path":"\x"})", R"({"time":"1","Path":"\u12g4"})", R"({time:"1"})"},
       {},
       {},
       {"invalid character '}' looking for beginning of object key string",
        "invalid character '\"' after object key:value pair",
        "invalid character '1' after object key:value pair",
        "invalid character '}' in numeric literal",
        "invalid character '}' after decimal point in numeric literal",
        "invalid character '}' in literal true",
        "invalid character ']' looking for beginning of value",
        "invalid character '1' after object key", "invalid character '\\x01' in string literal",
        "invalid character 'x' in string escape code",
        "invalid character 'g' in \\u hexadecimal character escape",
        "invalid character 't' looking for beginning of object key string"}},
      {"text as it stands, escapes decoded",
       {line("\"UserAgent\":\"caf\xe9 \xff\"," + std::string(R"("Path":"/a\"\\\/\b\f\n\r\t")")),
        line(R"("Path":"\u00e9\u20ac\ud83d\ude00\ud800x\udc00\ud800\u0041")"),
        line(R"("Pa\u0074h":"/escaped key","x":{"a":[1,-2.5e+3,true,false,null,{}],"b":[]})")},
       {},
       {[] {
          auto r = record("", "/a\"\\/\b\f\n\r\t");
          r.UserAgent = "caf\xe9 \xff";
          return r;
        }(),
        record("", "\u00e9\u20ac\U0001F600\uFFFDx\uFFFD\uFFFDA"), record("", "/escaped key")},
       {}},
      {"a null line is an empty object",
       {"null", " { } "},
       {},
       {},
       {R"(parsing time "" as seconds: invalid syntax)",
        R"(parsing time "" as seconds: invalid syntax)"}},
      {"times that do not parse",
       {R"({"Path":"/a"})", R"({"time":"12a"})", R"({"time":" 12"})", R"({"time":"1.5"})",
        R"({"time":"9223372036854775808"})", R"({"time":"-9223372036854775809"})",
        R"({"time":"+"})"},
       {},
       {},
       {R"(parsing time "" as seconds: invalid syntax)",
        R"(parsing time "12a" as seconds: invalid syntax)",
        R"(parsing time " 12" as seconds: invalid syntax)",
        R"(parsing time "1.5" as seconds: invalid syntax)",
        R"(parsing time "9223372036854775808" as seconds: value out of range)",
        R"(parsing time "-9223372036854775809" as seconds: value out of range)",
        R"(parsing time "+" as seconds: invalid syntax)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string text;
    // An empty string in a case becomes an empty line in the file, which has to be reported as an
    // error and not passed over.
    for (const auto& l : c.lines) text += l + "\n";
    WebsphereCommerceLogReplay source(dir.Write("wcs.log", text));
    config::Config config;
    config.UseVhostAsSource = c.options.vhost;
    config.UseXForwardedAsSource = c.options.forwarded;
    // Keeps information lines out; this test looks only at records and errors.
    config.Quiet = true;
    const ReplayOutcome out = RunReplay(source, config);
    // Bad lines never spoil the status, even where every line of a case is bad.
    ASSERT_TRUE(out.status.has_value()) << out.status.error().text;
    ASSERT_EQ(out.records.size(), c.records.size());
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      data::Request expected = c.records[i];
      // Depends on the moment of the run, so it is left out of the comparison.
      expected.CreatedAt = out.records[i].CreatedAt;
      EXPECT_EQ(out.records[i], expected) << out.records[i].String();
    }
    // The counts must agree before the loop indexes both lists, and an error too many must fail as
    // well.
    ASSERT_EQ(out.errors.size(), c.errors.size());
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      // The cases give only the beginning of a message, so details after it may change freely.
      EXPECT_EQ(out.errors[i].rfind(c.errors[i], 0), 0u) << out.errors[i];
    }
  }
}

// Logged times 2 s apart, then one earlier: the first goes at once with its own arrival as
// CreatedAt, the second about 2 s later, the third right after it.
TEST(WebsphereCommerceLogReplayTest, PacedByLoggedTimes) {
  // The information line shows the local time: 1572950410 is 10:40:10 UTC and so 11:40:10 in
  // Berlin, where the offset in November is +0100.
  LocalZone zone("Europe/Berlin");
  testing::TempDir dir;
  const std::string path = dir.Write("wcs.log", R"({"time":"1572950408","Path":"/first"})"
                                                "\n"
                                                R"({"time":"1572950410","Path":"/second"})"
                                                "\n"
                                                R"({"time":"1572950409","Path":"/third"})"
                                                "\n");
  // Both passes expect the same records and pauses, so quiet may change nothing but the
  // information lines.
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    WebsphereCommerceLogReplay source(path);
    config::Config config;
    config.Quiet = quiet;
    config.SleepFor = std::chrono::hours(1);  // no effect on this source
    // Taken before the replay starts, in the unit of CreatedAt, as the lower bound for the first
    // record.
    const std::int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    const ReplayOutcome out = RunReplay(source, config);
    ASSERT_TRUE(out.status.has_value());
    ASSERT_EQ(out.records.size(), 3u);
    EXPECT_GE(out.records[0].CreatedAt, before);
    EXPECT_LT(out.records[0].CreatedAt - before, 1'000'000'000);
    // The first record ties the log to the clock, and later ones keep their logged distance from
    // it: 1572950410 - 1572950408 is 2 s.
    EXPECT_EQ(out.records[1].CreatedAt - out.records[0].CreatedAt, 2'000'000'000);
    // The third record is logged 1 s after the first, so its CreatedAt lies before that of the
    // second, although it is sent later.
    EXPECT_EQ(out.records[2].CreatedAt - out.records[0].CreatedAt, 1'000'000'000);
    const auto gap = out.arrivals[1] - out.arrivals[0];
    EXPECT_GE(gap, 1800ms);
    EXPECT_LT(gap, 5s);
    // The third record's time has already passed when its turn comes, so there is nothing to wait
    // for.
    EXPECT_LT(out.arrivals[2] - out.arrivals[1], 500ms);
    if (quiet) {
      EXPECT_TRUE(out.infos.empty());
    } else {
      // Only the second record waits, so only its time is announced.
      EXPECT_EQ(out.infos, std::vector<std::string>{"2019-11-05 11:40:10 +0100 CET"});
    }
  }
}

TEST(WebsphereCommerceLogReplayTest, TraceLinePerRecord) {
  testing::TempDir dir;
  WebsphereCommerceLogReplay source(
      dir.Write("wcs.log", line(R"("SourceIP":"192.0.2.1","Path":"/a")") + "\n" +
                               line(R"("SourceIP":"192.0.2.2","Path":"/b","Query":"?c")") + "\n"));
  config::Config config;
  // Quiet stays off, yet the trace lines are the only ones expected: both log lines carry the same
  // time, so no pause is announced.
  config.Trace = true;
  const ReplayOutcome out = RunReplay(source, config);
  ASSERT_TRUE(out.status.has_value());
  EXPECT_EQ(out.infos, (std::vector<std::string>{"[192.0.2.1] /a\n", "[192.0.2.2] /b?c\n"}));
}

TEST(WebsphereCommerceLogReplayTest, FilesAndFailures) {
  std::string lines;
  // The closing quote of the path is added after the number. All lines share one time, so the
  // 100000 records go through without a pause.
  for (int i = 0; i < 100000; ++i) lines += line(R"("Path":"/p)" + std::to_string(i) + "\"") + "\n";
  const std::string compressed = testing::GzipText(lines);
  // The halves in the first case are cut by length, so a line may begin in one gzip member and end
  // in the next. In the over-long case, the first 1000 bytes hold about 28 whole lines, and then
  // 70000 blanks exceed the limit; the good lines that follow must stay unread, hence the maximum
  // of 100.
  struct FileCase {
    std::string name;
    std::string file;
    std::string content;
    std::size_t minRecords, maxRecords;
    std::string status;  // after "read <path>: ", empty for none
    bool errorPerLine = false;
  } cases[] = {
      {"compressed", "wcs.log.gz",
       testing::GzipText(lines.substr(0, lines.size() / 2)) +
           testing::GzipText(lines.substr(lines.size() / 2)),
       100000, 100000, ""},
      {".gz name on a plain file", "wcs.gz", lines, 0, 0, "gzip: invalid header"},
      {"compressed without the name", "wcs.log", compressed, 0, 0, "", true},
      {"truncated", "wcs.log.gz", compressed.substr(0, compressed.size() / 2), 1000, 99999,
       "unexpected EOF"},
      {"over-long line", "wcs.log", lines.substr(0, 1000) + std::string(70000, ' ') + "\n" + lines,
       1, 100, "line "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Write(c.file, c.content);
    WebsphereCommerceLogReplay source(path);
    config::Config config;
    const ReplayOutcome out = RunReplay(source, config);
    if (c.status.empty()) {
      EXPECT_TRUE(out.status.has_value()) << out.status.error().text;
    } else {
      ASSERT_FALSE(out.status.has_value());
      EXPECT_EQ(out.status.error().text.rfind("read " + path + ": " + c.status, 0), 0u)
          << out.status.error().text;
    }
    EXPECT_GE(out.records.size(), c.minRecords);
    EXPECT_LE(out.records.size(), c.maxRecords);
    // The number in the path must equal the index, which shows that no record was lost, repeated
    // or reordered before the end or the failure.
    for (std::size_t i = 0; i < out.records.size(); ++i) {
      ASSERT_EQ(out.records[i].Url, "/p" + std::to_string(i));
    }
    if (c.errorPerLine) {
      // The undecoded data falls into lines by chance, so only a lower bound is given.
      EXPECT_GT(out.errors.size(), 10u);
    } else {
      // A failure in mid-file is reported through the status alone here, unlike in the shop log
      // replay, which also puts it on the error queue. The first error is looked up only when the
      // check fails, and then there is one.
      EXPECT_TRUE(out.errors.empty()) << out.errors[0];
    }
  }
}

// Creating the source for a missing file does not fail; the failure comes as the status of the
// run, with the prefix "open" instead of "read".
TEST(WebsphereCommerceLogReplayTest, MissingFile) {
  testing::TempDir dir;
  WebsphereCommerceLogReplay source(dir.File("missing.log"));
  const ReplayOutcome out = RunReplay(source, config::Config{});
  ASSERT_FALSE(out.status.has_value());
  EXPECT_EQ(out.status.error().text,
            "open " + dir.File("missing.log") + ": no such file or directory");
  EXPECT_TRUE(out.records.empty());
}

}  // namespace
}  // namespace kiv::processor
