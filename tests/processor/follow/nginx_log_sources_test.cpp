// The nginx-format sources in-process: NginxLogReplay over files in a temp dir and
// NginxLogCapture following a file that grows while it runs, both fed the same table of lines.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "nginx_source_harness.h"
#include "processor/follow/nginx_log_capture.h"
#include "processor/replay/nginx_log_replay.h"
#include "record_lines.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;
using kiv::testing::TempDir;

// Drives the two sources that read nginx-format logs and compares what they send with expected
// records and messages. The table from lineCases feeds both: replay() writes it to a file and runs
// Process to the end on the calling thread, while the capture test appends it to a file that
// Process follows on another thread until stopped. line() produces text that fits kFormat, and
// record() builds the record expected for it, so format, line and record have to change together.
// The replay moves CreatedAt to the time of the run, whereas the capture keeps the logged time,
// which is why the two tests compare records differently.
constexpr const char* kFormat =
    R"x($remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent )x"
    R"x("$http_referer" "$http_user_agent" "$http_x_forwarded_for")x";
// The expression the sources derive from kFormat, spelled out because the mismatch error quotes it
// in full. Each variable becomes a named group that runs up to the character following it in the
// format, so $time_local ends at the bracket and $request at the quote. The groups may be empty,
// so a line without a remote address still matches and is turned down later, with a different
// message.
constexpr const char* kPattern =
    R"x(^(?P<remote_addr>[^ ]*) - (?P<remote_user>[^ ]*) \[(?P<time_local>[^]]*)\] )x"
    R"x("(?P<request>[^"]*)" (?P<status>[^ ]*) (?P<body_bytes_sent>[^ ]*) )x"
    R"x("(?P<http_referer>[^"]*)" "(?P<http_user_agent>[^"]*)" )x"
    R"x("(?P<http_x_forwarded_for>[^"]*)"$)x";
constexpr const char* kTimeLocal = "05/Nov/2019:11:40:08 +0100";
// The same instant as kTimeLocal: 11:40:08 at +0100 is 10:40:08 UTC. The LL makes the product 64
// bits wide; both factors fit an int, but their product does not.
constexpr std::int64_t kTimeNs = 1572950408LL * 1'000'000'000;  // 2019-11-05 10:40:08 UTC

// Builds one line in kFormat with a fixed user, status, size, referer and agent. The arguments go
// in unescaped, so a quote inside request or xff would end its field early. An empty xff gives a
// pair of quotes with nothing between them, which is a different input from the default dash.
std::string line(const std::string& remote, const std::string& request,
                 const std::string& xff = "-", const std::string& time = kTimeLocal) {
  return remote + " - - [" + time + "] \"" + request + "\" 200 512 \"http://ref.example/\" " +
         "\"Agent/1.0 (X11)\" \"" + xff + "\"";
}

// The one source address fills IpSrc, Origin and Source alike. Host has the placeholder used when
// neither the log format nor the configuration names a host. Position stays at its default here;
// the capture test checks it separately through RecordLines.
data::Request record(const std::string& url, const std::string& source,
                     const std::string& method = "GET", const std::string& protocol = "HTTP/1.1") {
  data::Request r;
  r.Url = url;
  r.Method = method;
  r.Protocol = protocol;
  r.IpSrc = r.Origin = r.Source = source;
  r.CreatedAt = kTimeNs;
  r.Host = "[not available]";
  r.Referer = "http://ref.example/";
  r.UserAgent = "Agent/1.0 (X11)";
  return r;
}

// One input line with the outcome expected from both sources. The three factories below set
// exactly one outcome each: a record, an error text, or emptyRemote. The tests rely on that when
// they sort the cases into expected lists.
struct LineCase {
  std::string line;
  std::optional<data::Request> record;
  std::string error;         // error for this line in both sources
  bool emptyRemote = false;  // error in the capture, information line in the replay
};

LineCase accepted(std::string text, data::Request r) {
  return {std::move(text), std::move(r), "", false};
}
LineCase rejected(std::string text, std::string error) {
  return {std::move(text), std::nullopt, std::move(error), false};
}
LineCase noRemote(std::string text) { return {std::move(text), std::nullopt, "", true}; }

// The order of the cases counts, because records and errors are compared as sequences. The table
// gives five records, three errors common to both sources, and two lines with an empty remote, so
// the replay ends with 5 records, 3 errors and 2 information lines, and the capture with 5 records
// and 5 errors.
std::vector<LineCase> lineCases() {
  return {
      accepted(line("10.1.2.3", "GET /index.html HTTP/1.1"), record("/index.html", "10.1.2.3")),
      accepted(line("10.1.2.3", "POST /form HTTP/1.0", "203.0.113.7, 10.0.0.1"),
               record("/form", "203.0.113.7", "POST", "HTTP/1.0")),
      accepted(line("10.1.2.3", "GET /a b  HTTP/2.0"),
               record("/a b", "10.1.2.3", "GET", "HTTP/2.0")),
      rejected(line("10.1.2.3", "-"), "reqData is too short: 0 instead of 4"),
      rejected("garbage", "access log line 'garbage' does not match given format '" +
                              std::string(kPattern) + "'"),
      noRemote(line("", "GET / HTTP/1.1")),
      noRemote(line("", "GET / HTTP/1.1", "")),
      rejected(line("10.1.2.3", "GET / HTTP/1.1", "-", "32/Nov/2019:11:40:08 +0100"),
               "parsing time \"32/Nov/2019:11:40:08 +0100\": day out of range"),
      accepted(line("10.0.0.9,10.0.0.8", "GET /c HTTP/1.1", ""), record("/c", "10.0.0.9")),
      accepted(line("10.1.2.3", "GET /d HTTP/1.1", "-"), record("/d", "10.1.2.3")),
  };
}

// Ends the last line with a line feed too; the capture would otherwise hold that line back and its
// record would never arrive.
std::string joinLines(const std::vector<LineCase>& cases) {
  std::string out;
  for (const auto& c : cases) out += c.line + "\n";
  return out;
}

// Wall-clock time, since it is compared with CreatedAt, which counts from the Unix epoch; a steady
// clock has no such fixed origin.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs a replay of content to its end; the harness has everything it sent.
struct ReplayRun {
  base::Status status;
  std::vector<data::Request> records;
  std::vector<std::string> errors, infos;
  // Wall-clock times taken right before and after Process, so a record stamped during the replay
  // must lie between them.
  std::int64_t startNs = 0, endNs = 0;
};

// With the default config the replay is paced by the logged times, so content whose times lie far
// apart makes this call last just as long.
ReplayRun replay(const std::string& content, const std::string& format = kFormat,
                 config::Config config = {}) {
  TempDir dir;
  const std::string path = dir.Write("access.log", content);
  Channels channels;
  // The harness has to exist before Process starts, because it receives what the source sends
  // while Process is still running on this thread.
  SourceHarness harness(channels);
  NginxLogReplay source(path, format);
  ReplayRun run;
  run.startNs = nowNs();
  run.status = source.Process(config, channels);
  run.endNs = nowNs();
  // Finish comes before the getters, so that the lists are complete when they are copied.
  harness.Finish();
  run.records = harness.Records();
  run.errors = harness.Errors();
  run.infos = harness.Infos();
  return run;
}

TEST(NginxLogReplayTest, LinesGiveRecordsOrErrors) {
  const auto cases = lineCases();
  const ReplayRun run = replay(joinLines(cases));
  // Rejected lines go to the error channel and leave the status a success.
  ASSERT_TRUE(run.status) << run.status.error().text;

  std::vector<data::Request> wantRecords;
  std::vector<std::string> wantErrors, wantInfos;
  // Sorts the expectations by channel. Order is checked within each channel, but not between a
  // record and an error.
  for (const auto& c : cases) {
    if (c.record) wantRecords.push_back(*c.record);
    if (!c.error.empty()) wantErrors.push_back(c.error);
    // The replay's text ends in a full stop; the capture sends the same words without it, as an
    // error.
    if (c.emptyRemote) wantInfos.push_back("remote is empty: ignoring request.");
  }
  EXPECT_EQ(run.errors, wantErrors);
  EXPECT_EQ(run.infos, wantInfos);
  // Has to be an ASSERT, because the loop below indexes run.records by the expected size.
  ASSERT_EQ(run.records.size(), wantRecords.size());
  // Every line carries the same time, so every record is due when the first one is: at the
  // start of the replay.
  for (std::size_t i = 0; i < wantRecords.size(); ++i) {
    // A copy, so that CreatedAt can be overwritten once it has been checked.
    data::Request got = run.records[i];
    EXPECT_GE(got.CreatedAt, run.startNs);
    EXPECT_LE(got.CreatedAt, run.endNs);
    EXPECT_EQ(got.CreatedAt, run.records[0].CreatedAt);
    // The stamp differs from run to run, so it is replaced by the expected one to let the whole
    // record be compared at once.
    got.CreatedAt = kTimeNs;
    EXPECT_EQ(got, wantRecords[i]) << got.String();
  }
}

// Trace adds three information lines per accepted request: the parsed fields sorted by name, the
// forwarded-for value, and the chosen address with the URL. The second shows the whole list
// although the record uses its first address. The configured HostName takes the place of the Host
// placeholder.
TEST(NginxLogReplayTest, TraceAndHostName) {
  config::Config config;
  config.Trace = true;
  config.HostName = "web01";
  const ReplayRun run =
      replay(line("10.1.2.3", "GET /t HTTP/1.1", "203.0.113.7, 10.0.0.1") + "\n", kFormat, config);
  ASSERT_TRUE(run.status);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].Host, "web01");
  EXPECT_EQ(run.infos,
            (std::vector<std::string>{
                "map[body_bytes_sent:512 http_referer:http://ref.example/ "
                "http_user_agent:Agent/1.0 (X11) http_x_forwarded_for:203.0.113.7, 10.0.0.1 "
                "remote_addr:10.1.2.3 remote_user:- request:GET /t HTTP/1.1 status:200 "
                "time_local:05/Nov/2019:11:40:08 +0100]",
                "Using XFF: 203.0.113.7, 10.0.0.1\n", "[203.0.113.7] /t\n"}));
}

// Time, request and remote address are required, and the error names the missing one and lists the
// fields that were found. Forwarded-for, referer and agent may be absent: the address then comes
// from $remote_addr and the other two stay empty.
TEST(NginxLogReplayTest, FormatsWithoutSomeVariables) {
  struct Case {
    std::string name, format, line;
    std::string source;  // of the record, or empty when an error is expected
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no forwarded-for variable", R"x($remote_addr [$time_local] "$request")x",
       "10.1.2.3 [05/Nov/2019:11:40:08 +0100] \"GET / HTTP/1.1\"", "10.1.2.3", ""},
      {"no time", R"x($remote_addr "$request")x", "10.1.2.3 \"GET / HTTP/1.1\"", "",
       "field 'time_local' does not found in record map[remote_addr:10.1.2.3 request:GET / "
       "HTTP/1.1]"},
      {"no request", R"x($remote_addr [$time_local])x", "10.1.2.3 [05/Nov/2019:11:40:08 +0100]", "",
       "field 'request' does not found in record map[remote_addr:10.1.2.3 "
       "time_local:05/Nov/2019:11:40:08 +0100]"},
      {"no remote address", R"x([$time_local] "$request")x",
       "[05/Nov/2019:11:40:08 +0100] \"GET / HTTP/1.1\"", "",
       "field 'remote_addr' does not found in record map[request:GET / HTTP/1.1 "
       "time_local:05/Nov/2019:11:40:08 +0100]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplayRun run = replay(c.line + "\n", c.format);
    ASSERT_TRUE(run.status);
    // An empty source marks a case that expects an error and no record.
    if (c.source.empty()) {
      EXPECT_TRUE(run.records.empty());
      EXPECT_EQ(run.errors, std::vector<std::string>{c.error});
    } else {
      ASSERT_EQ(run.records.size(), 1u);
      EXPECT_EQ(run.records[0].Source, c.source);
      EXPECT_EQ(run.records[0].Referer, "");
      EXPECT_EQ(run.records[0].UserAgent, "");
      EXPECT_TRUE(run.errors.empty());
    }
  }
}

// Covers how the file is cut into lines. A carriage return left in place would stand after the
// closing quote, where the pattern wants the end of the line, and both records would be lost.
TEST(NginxLogReplayTest, FileReading) {
  const std::string ok = line("10.1.2.3", "GET / HTTP/1.1");
  struct Case {
    std::string name, content;
    std::size_t records;
  };
  // 65535 bytes is the longest line that is read. At that length the line of x is merely rejected
  // by the format and the next line gives its record. At 70000 bytes reading ends there: the line
  // before it gives a record, the one after it does not.
  const std::vector<Case> cases = {
      {"empty file", "", 0},
      {"carriage return before the line feed is dropped", ok + "\r\n" + ok + "\r\n", 2},
      {"last line without line feed counts", ok + "\n" + ok, 2},
      {"a line over 65535 bytes ends the replay",
       ok + "\n" + std::string(70000, 'x') + "\n" + ok + "\n", 1},
      {"a line of 65535 bytes is read", std::string(65535, 'x') + "\n" + ok + "\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplayRun run = replay(c.content);
    // This holds for the overlong line as well: the replay ends early but still reports success.
    ASSERT_TRUE(run.status) << run.status.error().text;
    EXPECT_EQ(run.records.size(), c.records);
  }
}

// Both failures come back from Process, not from the constructor, and neither leaves a record or
// an error on the channels.
TEST(NginxLogReplayTest, StartFailures) {
  Channels channels;
  SourceHarness harness(channels);
  NginxLogReplay missing("/nonexistent/access.log", kFormat);
  auto status = missing.Process({}, channels);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "open /nonexistent/access.log: no such file or directory");

  TempDir dir;
  // The file exists and holds a good line, so the format alone can be at fault. The character
  // after $a is a backslash, which lands inside the group's character class and escapes its
  // closing bracket, so the class is never closed.
  NginxLogReplay badFormat(dir.Write("access.log", line("1.2.3.4", "GET / HTTP/1.1") + "\n"),
                           R"($a\x)");
  status = badFormat.Process({}, channels);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text,
            R"(log format "$a\\x" gives no valid pattern: missing ]: [^\]*)\\x$)");
  harness.Finish();
  EXPECT_TRUE(harness.Records().empty());
  EXPECT_TRUE(harness.Errors().empty());
}

TEST(NginxLogReplayTest, PacesByLoggedTimes) {
  // Logged 0 s, 1 s, then 0 s again (earlier than its predecessor: due at once).
  const std::string content =
      line("10.0.0.1", "GET /0 HTTP/1.1", "-", kTimeLocal) + "\n" +
      line("10.0.0.1", "GET /1 HTTP/1.1", "-", "05/Nov/2019:11:40:09 +0100") + "\n" +
      line("10.0.0.1", "GET /2 HTTP/1.1", "-", kTimeLocal) + "\n";
  // A SleepFor of 0 and of 1 both leave the pacing by logged times in force.
  for (auto sleep : {base::Duration(0), base::Duration(1)}) {
    SCOPED_TRACE(sleep.count());
    config::Config config;
    config.SleepFor = sleep;
    const ReplayRun run = replay(content, kFormat, config);
    ASSERT_TRUE(run.status);
    ASSERT_EQ(run.records.size(), 3u);
    // The run takes about one second, the wait for the second line; the lower bound leaves 0.1 s
    // for clock differences and the upper one leaves room for a busy machine.
    EXPECT_GE(run.endNs - run.startNs, 900'000'000);
    EXPECT_LE(run.endNs - run.startNs, 5'000'000'000);
    // CreatedAt keeps the logged spacing, shifted to the start of the replay.
    EXPECT_EQ(run.records[1].CreatedAt - run.records[0].CreatedAt, 1'000'000'000);
    // The stamp goes back with the logged time and is not raised to that of the record before it.
    EXPECT_EQ(run.records[2].CreatedAt, run.records[0].CreatedAt);
  }
}

TEST(NginxLogReplayTest, FixedPauseOverLoggedTimes) {
  // Logged an hour apart; a pause of 2 ns replaces the pacing and stamps the current time.
  const std::string content =
      line("10.0.0.1", "GET /0 HTTP/1.1", "-", kTimeLocal) + "\n" +
      line("10.0.0.1", "GET /1 HTTP/1.1", "-", "05/Nov/2019:12:40:08 +0100") + "\n";
  config::Config config;
  // 2 is the smallest value that replaces the pacing, since 0 and 1 keep it.
  config.SleepFor = base::Duration(2);
  const ReplayRun run = replay(content, kFormat, config);
  ASSERT_TRUE(run.status);
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_LT(run.endNs - run.startNs, 5'000'000'000);
  // A stamp shifted from the logged time would put the second record 3600 s after the first, far
  // beyond endNs.
  for (const auto& r : run.records) {
    EXPECT_GE(r.CreatedAt, run.startNs);
    EXPECT_LE(r.CreatedAt, run.endNs);
  }
}

TEST(NginxLogReplayTest, StopEndsAWait) {
  TempDir dir;
  const std::string path =
      dir.Write("access.log",
                line("10.0.0.1", "GET /0 HTTP/1.1", "-", kTimeLocal) + "\n" +
                    line("10.0.0.1", "GET /1 HTTP/1.1", "-", "05/Nov/2019:12:40:08 +0100") + "\n");
  Channels channels;
  SourceHarness harness(channels);
  NginxLogReplay source(path, kFormat);
  base::Status status;
  std::jthread run([&] { status = source.Process({}, channels); });
  // Once the first record is here, the source has only the line logged an hour later left, so the
  // stop below has to cut that wait short.
  ASSERT_TRUE(harness.WaitForCounts(1, 0));
  const auto stopAt = std::chrono::steady_clock::now();
  channels.Stop.request_stop();
  // Joining first makes it valid to read status, which the other thread writes.
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 2s);
  // Being stopped counts as a normal end.
  EXPECT_TRUE(status);
  harness.Finish();
  EXPECT_EQ(harness.Records().size(), 1u);
}

TEST(NginxLogCaptureTest, FollowedLinesGiveRecordsOrErrors) {
  TempDir dir;
  const std::string path = dir.Write("access.log", "");
  Channels channels;
  SourceHarness harness(channels);
  config::Config config;
  // The source is given a wildcard and has to find the file by it.
  NginxLogCapture source(dir.File("access.*"), kFormat);
  base::Status status;
  std::jthread run([&] { status = source.Process(config, channels); });
  // The probe lines stay in the file while their errors are forgotten, so the records' offsets
  // start beyond them.
  ASSERT_TRUE(harness.WaitUntilFollowed(path));

  const auto cases = lineCases();
  std::vector<data::Request> wantRecords;
  std::vector<std::string> wantErrors, wantLines;
  for (const auto& c : cases) {
    if (c.record) wantRecords.push_back(*c.record);
    if (c.record) wantLines.push_back(c.line);
    if (!c.error.empty()) wantErrors.push_back(c.error);
    // Here an empty remote is an error, so it takes its place among the others in line order.
    if (c.emptyRemote) wantErrors.push_back("remote is empty: ignoring request");
  }
  // Written in two pieces: a line is handled once its line feed is there.
  const std::string text = joinLines(cases);
  SourceHarness::Append(path, text.substr(0, 20));
  SourceHarness::Append(path, text.substr(20));
  ASSERT_TRUE(harness.WaitForCounts(wantRecords.size(), wantErrors.size()));

  // Following has no end of its own, so the stop comes once the expected counts have arrived.
  channels.Stop.request_stop();
  run.join();
  EXPECT_TRUE(status);
  harness.Finish();
  // The records compare directly, without the adjustment the replay needs, because CreatedAt is
  // the logged time.
  EXPECT_EQ(harness.Records(), wantRecords);
  // Each record carries the file and where its line ended.
  EXPECT_EQ(testing::RecordLines(harness.Records(), path), wantLines);
  EXPECT_EQ(harness.Errors(), wantErrors);
}

// access.log is not created here, yet the error is about the pattern: a bad format is reported
// whether or not there is a file to follow.
TEST(NginxLogCaptureTest, FormatWithoutValidPatternFailsAtStart) {
  TempDir dir;
  Channels channels;
  SourceHarness harness(channels);
  NginxLogCapture source(dir.File("access.log"), R"($a\x)");
  auto status = source.Process({}, channels);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text,
            R"(log format "$a\\x" gives no valid pattern: missing ]: [^\]*)\\x$)");
}

}  // namespace
}  // namespace kiv::processor
