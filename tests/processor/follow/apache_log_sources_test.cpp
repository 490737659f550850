// The Apache sources in the process: where the records' addresses and host names come from,
// the replay's reading, pacing and stopping, and the capture following a log until stopped.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "channel_drain.h"
#include "channels_drain.h"
#include "file_append.h"
#include "processor/follow/apache_log_capture.h"
#include "processor/replay/apache_log_replay.h"
#include "record_lines.h"
#include "record_reader.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kLogged = 1572950408 * kSecond;  // 05/Nov/2019:11:40:08 +0100
const std::string kBracketTime = "[05/Nov/2019:11:40:08 +0100]";
const std::string kTabChar = "\t";

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A source's Process on a task of its own, with every queue drained.
class SourceRun {
 public:
  SourceRun(Processor& source, config::Config config) : config_(std::move(config)) {
    task_ = std::jthread([this, &source] { status_ = source.Process(config_, channels_); });
  }
  ~SourceRun() { Stop(); }

  // Requests the stop, waits for Process to return and for everything it sent to be taken.
  base::Status Stop() {
    channels_.Stop.request_stop();
    return Wait();
  }

  // Waits for Process to return by itself and for everything it sent to be taken.
  base::Status Wait() {
    if (task_.joinable()) {
      task_.join();
      kiv::testing::CloseChannels(channels_);
      EXPECT_TRUE(requests.WaitClosed() && errors.WaitClosed() && infos.WaitClosed());
    }
    return status_;
  }

  Channels& channels() { return channels_; }

 private:
  config::Config config_;
  Channels channels_;

 public:
  testing::RecordReader records_{channels_.ReqChan};

 public:
  testing::Drain<data::Request, testing::RecordReader> requests{records_};
  testing::Drain<base::Error> errors{channels_.ErrorChan};
  testing::Drain<std::string> infos{channels_.InfoChan};

 private:
  base::Status status_;
  std::jthread task_;  // last: Process ends before the drains and the channels go
};

// A capture's follower starts at the end of the file a moment after it was announced: probe
// lines, rejected by the source, tell when it reads.
void waitUntilReading(SourceRun& run, const std::string& log) {
  ASSERT_TRUE(run.infos.WaitForCount(1));
  for (int k = 0; run.errors.Items().empty(); ++k) {
    ASSERT_LT(k, 40);
    testing::Append(log, "probe\n");
    run.errors.WaitForCount(1, 500ms);
  }
}

config::Config options(bool useXForwarded, bool useVhost) {
  config::Config c;
  c.UseXForwardedAsSource = useXForwarded;
  c.UseVhostAsSource = useVhost;
  return c;
}

// Where each source takes the source address and host name from.
TEST(ApacheLogSourcesTest, SourceAddressAndHostName) {
  const std::string req = " \"GET /p?q=1 HTTP/1.1\" 200 5 \"http://ref/\" \"agent\"";
  const std::string common = "192.0.2.1 - - " + kBracketTime + req;
  const std::string ltsv = "host:192.0.2.1" + kTabChar + "time:" + kBracketTime + kTabChar +
                           "req:GET /p?q=1 HTTP/1.1" + kTabChar + "referer:http://ref/" + kTabChar +
                           "ua:agent";
  struct Case {
    const char* name;
    std::string line;
    bool useXForwarded, useVhost;
    std::string captureSource, captureHost, replaySource, replayHost;
    std::string forwarded = "";
  } cases[] = {
      {"common line", common, true, true, "192.0.2.1", "", "192.0.2.1", ""},
      {"virtual host with port", "www.example.com:8080 " + common, false, false, "192.0.2.1",
       "www.example.com", "192.0.2.1", "www.example.com"},
      {"virtual host with port, as source", "www.example.com:8080 " + common, false, true,
       "192.0.2.1", "www.example.com:8080", "192.0.2.1", "www.example.com"},
      {"virtual host that is an address", "10.1.1.1 " + common, false, true, "10.1.1.1", "10.1.1.1",
       "10.1.1.1", "10.1.1.1"},
      {"virtual host that is an address, not as source", "10.1.1.1 " + common, false, false,
       "192.0.2.1", "10.1.1.1", "192.0.2.1", "10.1.1.1"},
      {"IPv6 virtual host", "2001:db8::1 " + common, false, true, "2001:db8::1", "2001:db8::1",
       "2001:db8::1", "2001"},
      {"virtual-host list led by an address",
       "10.1.1.1, www.example.com 192.0.2.1 - - " + kBracketTime + req, false, true, "10.1.1.1",
       "10.1.1.1", "10.1.1.1", "10.1.1.1"},
      {"forwarded-for has no effect on text lines", common, true, false, "192.0.2.1", "",
       "192.0.2.1", ""},
      {"LTSV forwarded-for", ltsv + kTabChar + "forwardedfor:198.51.100.7, 203.0.113.9", true,
       false, "198.51.100.7", "", "198.51.100.7", "", "198.51.100.7, 203.0.113.9"},
      {"LTSV forwarded-for unused", ltsv + kTabChar + "forwardedfor:198.51.100.7, 203.0.113.9",
       false, false, "192.0.2.1", "", "192.0.2.1", "", "198.51.100.7, 203.0.113.9"},
      {"capture cuts without trimming, replay trims",
       ltsv + kTabChar + "forwardedfor:198.51.100.7 , 203.0.113.9", true, false, "198.51.100.7 ",
       "", "198.51.100.7", "", "198.51.100.7 , 203.0.113.9"},
      {"capture lets an address virtual host win, replay the forwarded-for",
       ltsv + kTabChar + "vhost:10.1.1.1" + kTabChar + "forwardedfor:198.51.100.7", true, true,
       "10.1.1.1", "10.1.1.1", "198.51.100.7", "10.1.1.1", "198.51.100.7"},
      {"capture trims the virtual host, replay does not",
       ltsv + kTabChar + "vhost:10.1.1.1 ,x.example", false, true, "10.1.1.1", "10.1.1.1",
       "192.0.2.1", "10.1.1.1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto config = options(c.useXForwarded, c.useVhost);

    ApacheLogReplay replay(dir.Write("replay.log", c.line + "\n"));
    SourceRun replayRun(replay, config);
    ASSERT_TRUE(replayRun.Wait().has_value());
    ASSERT_EQ(replayRun.requests.Items().size(), 1u);
    const data::Request replayed = replayRun.requests.Items()[0];

    const std::string log = dir.Write("access.log", "");
    ApacheLogCapture capture(log);
    SourceRun captureRun(capture, config);
    waitUntilReading(captureRun, log);
    testing::Append(log, c.line + "\n");
    ASSERT_TRUE(captureRun.requests.WaitForCount(1));
    const data::Request captured = captureRun.requests.Items()[0];

    data::Request want;
    want.Url = "/p?q=1";
    want.Method = "GET";
    want.Protocol = "HTTP/1.1";
    want.Referer = "http://ref/";
    want.UserAgent = "agent";
    want.XForwardedFor = c.forwarded;

    want.IpSrc = want.Origin = want.Source = c.captureSource;
    want.Host = c.captureHost;
    want.CreatedAt = kLogged;
    EXPECT_EQ(captured, want) << captured.String();

    want.IpSrc = want.Origin = want.Source = c.replaySource;
    want.Host = c.replayHost;
    want.CreatedAt = replayed.CreatedAt;
    EXPECT_EQ(replayed, want) << replayed.String();
  }
}

TEST(ApacheLogReplayTest, FilesAndLines) {
  const std::string line = "192.0.2.1 - - " + kBracketTime + " \"GET /a HTTP/1.1\" 200 5";
  const std::string other = "192.0.2.2 - - " + kBracketTime + " \"GET /b HTTP/1.1\" 200 5";
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> urls;
    std::vector<std::string> errors;
  } cases[] = {
      {"empty file", "", {}, {}},
      {"lines with CR LF and a last line without LF", line + "\r\n" + other, {"/a", "/b"}, {}},
      {"rejected lines are reported, the rest published",
       "banner\n" + line + "\n" + "host:x" + kTabChar + "time:" + kBracketTime + "\n" + other +
           "\n",
       {"/a", "/b"},
       {"failed to parse apachelog (not matched): banner",
        "failed to parse apachelog (not matched): host:x" + kTabChar + "time:" + kBracketTime}},
      {"longest line",
       line + " \"" + std::string(65535 - line.size() - 3, 'r') + "\"\n" + other,
       {"/a", "/b"},
       {}},
      {"a longer line ends the replay",
       line + "\n" + line + " \"" + std::string(65535 - line.size() - 2, 'r') + "\"\n" + other,
       {"/a"},
       {}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    ApacheLogReplay replay(dir.Write("access.log", c.content));
    SourceRun run(replay, {});
    const auto status = run.Wait();
    EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error().text;
    std::vector<std::string> urls, errors;
    for (const auto& r : run.requests.Items()) urls.push_back(r.Url);
    for (const auto& e : run.errors.Items()) errors.push_back(e.text);
    EXPECT_EQ(urls, c.urls) << c.name;
    EXPECT_EQ(errors, c.errors) << c.name;
  }
}

TEST(ApacheLogReplayTest, FilesThatCannotBeRead) {
  testing::TempDir dir;
  ApacheLogReplay missing(dir.File("missing.log"));
  SourceRun missingRun(missing, {});
  const auto status = missingRun.Wait();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text, "open " + dir.File("missing.log") + ": no such file or directory");

  // A folder opens but does not read: with nothing read, that is the end of the replay.
  ApacheLogReplay folder(dir.Path().string());
  SourceRun folderRun(folder, {});
  EXPECT_TRUE(folderRun.Wait().has_value());
  EXPECT_TRUE(folderRun.requests.Items().empty());
}

TEST(ApacheLogReplayTest, PacedLikeTheLog) {
  testing::TempDir dir;
  auto at = [](const char* time, const char* url) {
    return std::string("192.0.2.1 - - [") + time + "] \"GET " + url + " HTTP/1.1\" 200 5\n";
  };
  const std::string log = dir.Write("access.log", at("05/Nov/2019:11:40:08 +0100", "/first") +
                                                      at("05/Nov/2019:11:40:10 +0100", "/later") +
                                                      at("05/Nov/2019:11:40:00 +0100", "/earlier"));
  ApacheLogReplay replay(log);
  config::Config config;
  config.Trace = true;
  const std::int64_t start = nowNanos();
  SourceRun run(replay, config);
  ASSERT_TRUE(run.requests.WaitForCount(1));
  const auto firstSeen = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.requests.WaitForCount(3, 10s));
  const auto lastSeen = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.Wait().has_value());

  const auto r = run.requests.Items();
  // The first entry is due at once; the others keep their logged distance to it.
  EXPECT_GE(r[0].CreatedAt, start);
  EXPECT_LT(r[0].CreatedAt, start + 2 * kSecond);
  EXPECT_EQ(r[1].CreatedAt - r[0].CreatedAt, 2 * kSecond);
  EXPECT_EQ(r[2].CreatedAt - r[0].CreatedAt, -8 * kSecond);
  // The later entry waited for its time; the earlier one after it went at once.
  EXPECT_GE(lastSeen - firstSeen, 1900ms);
  EXPECT_LT(lastSeen - firstSeen, 5s);
  EXPECT_EQ(run.infos.Items(),
            (std::vector<std::string>{"[192.0.2.1] /first\n", "[192.0.2.1] /later\n",
                                      "[192.0.2.1] /earlier\n"}));
}

TEST(ApacheLogReplayTest, FixedPause) {
  testing::TempDir dir;
  std::string content;
  for (int i = 0; i < 5; ++i)
    content += "192.0.2.1 - - " + kBracketTime + " \"GET / HTTP/1.1\" 200 5\n";
  ApacheLogReplay replay(dir.Write("access.log", content));
  config::Config config;
  config.SleepFor = 10ms;
  const std::int64_t start = nowNanos();
  SourceRun run(replay, config);
  ASSERT_TRUE(run.Wait().has_value());
  const std::int64_t end = nowNanos();
  const auto r = run.requests.Items();
  ASSERT_EQ(r.size(), 5u);
  // Every entry waited 10 ms and carries the time it was sent at.
  std::int64_t previous = start;
  for (const auto& request : r) {
    EXPECT_GE(request.CreatedAt - previous, 10'000'000);
    previous = request.CreatedAt;
  }
  EXPECT_LE(previous, end);
}

TEST(ApacheLogReplayTest, StopEndsAWait) {
  testing::TempDir dir;
  const std::string log =
      dir.Write("access.log",
                "192.0.2.1 - - [05/Nov/2019:11:40:08 +0100] \"GET /a HTTP/1.1\" 200 5\n"
                "192.0.2.1 - - [05/Nov/2019:12:40:08 +0100] \"GET /b HTTP/1.1\" 200 5\n");
  ApacheLogReplay replay(log);
  SourceRun run(replay, {});
  ASSERT_TRUE(run.requests.WaitForCount(1));
  // The second entry is due in an hour.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(run.Stop().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(run.requests.Items().size(), 1u);
}

TEST(ApacheLogCaptureTest, FollowsUntilStopped) {
  testing::TempDir dir;
  const std::string log = dir.Write("access.log", "");
  ApacheLogCapture capture(dir.File("*.log") + ", " + dir.File("none-*"));
  config::Config config;
  config.TailPoll = true;
  SourceRun run(capture, config);
  waitUntilReading(run, log);
  const std::string lines[] = {
      "192.0.2.1 - - " + kBracketTime + " \"GET /a HTTP/1.1\" 200 5",
      "192.0.2.1 - - " + kBracketTime + " \"GET /a b HTTP/1.1\" 200 5",
      "host:x" + kTabChar + "time:" + kBracketTime + kTabChar + "req:GET /b HTTP/1.1",
      "192.0.2.1 - - " + kBracketTime + " \"GET /c HTTP/1.1\" 200 5",
  };
  for (const auto& line : lines) testing::Append(log, line + "\n");
  ASSERT_TRUE(run.requests.WaitForCount(2));
  ASSERT_TRUE(run.Stop().has_value());
  std::vector<std::string> urls;
  for (const auto& r : run.requests.Items()) urls.push_back(r.Url);
  EXPECT_EQ(urls, (std::vector<std::string>{"/a", "/c"}));
  // Each record carries the file and where its line ended.
  EXPECT_EQ(testing::RecordLines(run.requests.Items(), log),
            (std::vector<std::string>{lines[0], lines[3]}));
  const auto errors = run.errors.Items();
  ASSERT_GE(errors.size(), 3u);
  EXPECT_EQ(errors[errors.size() - 2].text,
            "failed to parse apachelog (invalid request): 192.0.2.1 - - " + kBracketTime +
                " \"GET /a b HTTP/1.1\" 200 5: invalid request: GET /a b HTTP/1.1");
  EXPECT_EQ(errors.back().text, "failed to parse apachelog (not matched): host:x" + kTabChar +
                                    "time:" + kBracketTime + kTabChar + "req:GET /b HTTP/1.1");
}

TEST(ApacheLogReplayTest, EntriesWithoutTimeGoAtOnce) {
  testing::TempDir dir;
  auto at = [](const char* time, const char* url) {
    return std::string("192.0.2.1 - - [") + time + "] \"GET " + url + " HTTP/1.1\" 200 5\n";
  };
  // An LTSV log whose second line has no time at all would be read the same way; a text line
  // with a day the month does not have stands for both here.
  const std::string log = dir.Write("access.log", at("05/Nov/2019:11:40:08 +0100", "/first") +
                                                      at("31/Nov/2019:11:40:09 +0100", "/no-date") +
                                                      at("05/Nov/2019:11:40:10 +0100", "/later"));
  ApacheLogReplay replay(log);
  SourceRun run(replay, {});
  ASSERT_TRUE(run.requests.WaitForCount(1));
  const auto firstSeen = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.requests.WaitForCount(2));
  const auto secondSeen = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.requests.WaitForCount(3, 10s));
  ASSERT_TRUE(run.Wait().has_value());
  EXPECT_TRUE(run.errors.Items().empty());

  const auto r = run.requests.Items();
  EXPECT_EQ(r[1].Url, "/no-date");
  // Sent at once, carrying the time of sending; the entry after it keeps the logged pacing.
  EXPECT_LT(secondSeen - firstSeen, 1s);
  EXPECT_GE(r[1].CreatedAt, r[0].CreatedAt);
  EXPECT_LT(r[1].CreatedAt, r[0].CreatedAt + kSecond);
  EXPECT_EQ(r[2].CreatedAt - r[0].CreatedAt, 2 * kSecond);
}

TEST(ApacheLogCaptureTest, LtsvTimes) {
  testing::TempDir dir;
  const std::string log = dir.Write("access.log", "");
  ApacheLogCapture capture(log);
  SourceRun run(capture, {});
  waitUntilReading(run, log);
  const std::string req = kTabChar + "host:192.0.2.1" + kTabChar + "req:GET /t HTTP/1.1";
  const std::int64_t before = nowNanos();
  testing::Append(log, "time:2019-11-05T11:40:08.5+01:00" + req + "\n" + "time:-" + req + "\n" +
                           "ua:no time" + req + "\n");
  ASSERT_TRUE(run.requests.WaitForCount(3));
  const std::int64_t after = nowNanos();
  ASSERT_TRUE(run.Stop().has_value());
  const auto r = run.requests.Items();
  // An ISO 8601 time is that instant; without one, the record carries the time of reading.
  EXPECT_EQ(r[0].CreatedAt, kLogged + kSecond / 2);
  for (const std::size_t i : {1, 2}) {
    EXPECT_GE(r[i].CreatedAt, before) << i;
    EXPECT_LE(r[i].CreatedAt, after) << i;
  }
}

}  // namespace
}  // namespace kiv::processor
