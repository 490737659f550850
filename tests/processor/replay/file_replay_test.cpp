/*
 * Feeds small request lists to the replay source and checks what reaches the record and error
 * queues and how the run ends. Most tests go through one helper that drains both queues while the
 * source runs and returns the collected results once both drains have ended. A table of lists
 * covers parsing, and separate tests cover files that cannot be opened or read and the pause
 * between records. The stop test leaves the queues undrained on purpose, so that the source gets
 * stuck at a known point before the stop is requested.
 */
#include "processor/replay/file_replay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "channels_drain.h"
#include "record_reader.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// What one run of the source produced: every queued record and error, and how it ended.
struct Outcome {
  base::Status status;
  std::vector<data::Request> records;
  std::vector<std::string> errors;
  steady_clock::duration took{};
};

// Runs Process on this thread while two threads drain the queues, as the application does.
Outcome replay(const std::string& path, base::Duration sleep = 0ns) {
  // Three threads write to this object without a lock: each drain fills its own vector, and this
  // thread sets the status and the time. It may be read as a whole only after both joins.
  Outcome out;
  Channels channels;
  std::jthread requests([&] {
    for (testing::RecordReader reader(channels.ReqChan); auto r = reader.Receive();)
      out.records.push_back(std::move(*r));
  });
  std::jthread errors([&] {
    while (auto e = channels.ErrorChan.Receive()) out.errors.push_back(e->text);
  });
  config::Config config;
  config.SleepFor = sleep;
  FileReplay source(path);
  const auto start = steady_clock::now();
  out.status = source.Process(config, channels);
  out.took = steady_clock::now() - start;
  // Closing comes before the joins: the drain loops end only when a receive yields nothing, so
  // joining first would wait forever.
  kiv::testing::CloseChannels(channels);
  requests.join();
  errors.join();
  return out;
}

// The address fills four fields, and the last three values are the same for every list. Method and
// the other fields not set here are expected to stay at their defaults.
data::Request expectedRecord(const std::string& ip, const std::string& url) {
  data::Request r;
  r.IpSrc = r.IpDst = r.Origin = r.Source = ip;
  r.Url = url;
  r.UserAgent = "dro-kiv/1.0";
  r.Host = "unknown.invalid";
  r.Protocol = "http";
  return r;
}

struct Case {
  std::string name;
  std::string content;
  std::vector<std::pair<std::string, std::string>> requests;  // address, URL
  std::vector<std::string> errors;  // after "failed to read line from '<path>': "
};

class FileReplayTest : public ::testing::TestWithParam<Case> {};

TEST_P(FileReplayTest, RecordsAndErrors) {
  const auto& c = GetParam();
  testing::TempDir dir;
  const std::string path = dir.Write("requests.txt", c.content);

  const Outcome out = replay(path);
  ASSERT_TRUE(out.status.has_value()) << out.status.error().text;

  // Stops the test on a different count, since the loop below indexes the records by the position
  // of the expected ones.
  ASSERT_EQ(out.records.size(), c.requests.size());
  for (std::size_t i = 0; i < c.requests.size(); ++i) {
    data::Request expected = expectedRecord(c.requests[i].first, c.requests[i].second);
    EXPECT_GT(out.records[i].CreatedAt, 0);
    // The creation time differs from run to run, so it is only checked to be positive and then
    // copied into the expected record, leaving the comparison to decide on the other fields.
    expected.CreatedAt = out.records[i].CreatedAt;
    EXPECT_EQ(out.records[i], expected) << out.records[i].String();
  }
  std::vector<std::string> errors;
  for (const auto& e : c.errors) errors.push_back("failed to read line from '" + path + "': " + e);
  EXPECT_EQ(out.errors, errors);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, FileReplayTest,
    ::testing::Values(
        Case{"ThreeLines",
             "192.0.2.1 /a\n198.51.100.7 /b?x=1&y=2\n2001:db8::1 /c\n",
             {{"192.0.2.1", "/a"}, {"198.51.100.7", "/b?x=1&y=2"}, {"2001:db8::1", "/c"}},
             {}},
        Case{"QuotedUrls",
             "192.0.2.1 \"/a b\"\n192.0.2.2 \"/say \"\"hi\"\"\"\n",
             {{"192.0.2.1", "/a b"}, {"192.0.2.2", "/say \"hi\""}},
             {}},
        Case{"TwoSpacesMakeThreeFields",
             "192.0.2.1 /a\n192.0.2.2  /b\n192.0.2.3 /c\n",
             {{"192.0.2.1", "/a"}, {"192.0.2.3", "/c"}},
             {"record on line 2: wrong number of fields"}},
        Case{"FirstRecordOfThreeFields",
             "192.0.2.1 /a extra\n192.0.2.2 /b\n192.0.2.3 /c more\n",
             {{"192.0.2.1", "/a"}, {"192.0.2.3", "/c"}},
             {"record on line 2: wrong number of fields"}},
        Case{"EmptyLinesAndCRLF",
             "\n192.0.2.1 /a\r\n\r\n\n192.0.2.2 /b\r\n\n",
             {{"192.0.2.1", "/a"}, {"192.0.2.2", "/b"}},
             {}},
        Case{"BareQuote",
             "192.0.2.1 /a\"b\n192.0.2.2 /c\n",
             {{"192.0.2.2", "/c"}},
             {"parse error on line 1, column 13: bare \" in non-quoted-field"}},
        Case{"UnclosedQuoteAcrossLines",
             "192.0.2.1 /a\n192.0.2.2 \"/b\n192.0.2.3 /c\n",
             {{"192.0.2.1", "/a"}},
             {"record on line 2; parse error on line 3, column 14: extraneous or missing \" "
              "in quoted-field"}},
        // One field fixes the count at one; the URL is missing, so nothing can be queued.
        Case{"OneFieldRecord",
             "192.0.2.1\n192.0.2.2 /b\n",
             {},
             {"record on line 1: missing URL field", "record on line 2: wrong number of fields"}},
        Case{"EmptyFile", "", {}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(FileReplayOpen, MissingFileEndsAtOnce) {
  testing::TempDir dir;
  const std::string path = dir.File("missing.txt");
  const Outcome out = replay(path);
  // A failed open comes back as the status and leaves the error queue empty, unlike the read
  // failure in the next test, which is queued while the status stays good.
  ASSERT_FALSE(out.status.has_value());
  EXPECT_EQ(out.status.error().text, "File::Replay failed to open \"" + path + "\": open " + path +
                                         ": no such file or directory");
  EXPECT_TRUE(out.records.empty());
  EXPECT_TRUE(out.errors.empty());
}

// A path that opens but cannot be read: the failure is reported and the list ends.
TEST(FileReplayOpen, UnreadableFileIsReported) {
  testing::TempDir dir;
  // The directory itself serves as the path: it can be opened, but reading from it fails.
  const std::string path = dir.Path().string();
  const Outcome out = replay(path);
  ASSERT_TRUE(out.status.has_value());
  EXPECT_TRUE(out.records.empty());
  EXPECT_EQ(out.errors, std::vector<std::string>{"failed to read line from '" + path + "': read " +
                                                 path + ": is a directory"});
}

std::string tenRecords() {
  std::string list;
  for (int i = 0; i < 10; ++i)
    list += "192.0.2." + std::to_string(i) + " /r" + std::to_string(i) + "\n";
  return list;
}

TEST(FileReplayPacing, SleepSpacesTheRecords) {
  testing::TempDir dir;
  const Outcome out = replay(dir.Write("list.txt", tenRecords()), 100ms);
  ASSERT_TRUE(out.status.has_value());
  ASSERT_EQ(out.records.size(), 10u);
  // CreatedAt is taken just before each record is queued.
  const auto spread = std::chrono::nanoseconds(out.records[9].CreatedAt - out.records[0].CreatedAt);
  // Ten records have nine gaps between them, so 9 * 100 ms is the least spread; a pause before the
  // first or after the last record does not count towards it.
  EXPECT_GE(spread, 900ms);
  // A loose upper bound: the pauses add up to about a second, and the rest is room for a slow
  // machine.
  EXPECT_LT(out.took, 5s);
  for (std::size_t i = 1; i < out.records.size(); ++i) {
    EXPECT_GE(out.records[i].CreatedAt - out.records[i - 1].CreatedAt, 0);
  }
}

TEST(FileReplayPacing, NoWaitingForZeroOrOneNanosecond) {
  testing::TempDir dir;
  const std::string path = dir.Write("list.txt", tenRecords());
  for (const base::Duration sleep : {0ns, 1ns}) {
    const Outcome out = replay(path, sleep);
    ASSERT_TRUE(out.status.has_value());
    ASSERT_EQ(out.records.size(), 10u);
    EXPECT_LT(out.took, 500ms) << sleep.count() << "ns";
    for (std::size_t i = 1; i < out.records.size(); ++i) {
      EXPECT_GE(out.records[i].CreatedAt, out.records[i - 1].CreatedAt);
    }
  }
}

// A stop request ends the source between records: during the pause, while the request queue
// is full and while an error waits for the logger (nobody drains the queues here). No error is
// returned.
TEST(FileReplayStop, EndsOnStopWhereverItWaits) {
  testing::TempDir dir;
  std::string many;
  // More lines than the 512 records the queue holds, so the source blocks with part of the list
  // still unsent.
  for (int i = 0; i < 600; ++i) many += "192.0.2.1 /x\n";

  struct StopCase {
    std::string what;
    std::string path;
    base::Duration sleep;
    std::size_t queuedRecords;  // in ReqChan once the source waits
    std::size_t pendingErrors;  // in the ErrorChan hand-over once the source waits
  };
  // The counts show where each run is stuck. With a pause of an hour, only the first record is
  // queued. In the last list the bad line comes first, so its error is pending and the valid line
  // after it has not been queued.
  const std::vector<StopCase> cases = {
      {"pause", dir.Write("paced.txt", tenRecords()), 1h, 1, 0},
      {"full queue", dir.Write("full.txt", many), 0ns, 512, 0},
      {"error hand-over", dir.Write("bad.txt", "192.0.2.1 /a\"b\n192.0.2.2 /c\n"), 0ns, 0, 1},
  };
  for (const auto& c : cases) {
    Channels channels;
    config::Config config;
    config.SleepFor = c.sleep;
    base::Status status;
    // The thread works on this iteration's channels, config and status by reference, so they are
    // declared before it. The status is read only after the join.
    std::jthread run([&] { status = FileReplay(c.path).Process(config, channels); });

    const auto deadline = steady_clock::now() + 10s;
    // Polls until both counts match; after ten seconds it gives up, and the assertions below name
    // the case that never got there.
    while ((channels.ReqChan.Size() != c.queuedRecords ||
            channels.ErrorChan.Size() != c.pendingErrors) &&
           steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(channels.ReqChan.Size(), c.queuedRecords) << c.what;
    ASSERT_EQ(channels.ErrorChan.Size(), c.pendingErrors) << c.what;

    const auto stopAt = steady_clock::now();
    channels.Stop.request_stop();
    run.join();
    // In the pause case the source would otherwise sleep for an hour, so ending within two seconds
    // shows that the stop cut the wait short.
    EXPECT_LT(steady_clock::now() - stopAt, 2s) << c.what;
    EXPECT_TRUE(status.has_value()) << c.what;
    // Nothing more was queued after the stop.
    EXPECT_EQ(channels.ReqChan.Size(), c.queuedRecords) << c.what;
  }
}

}  // namespace
}  // namespace kiv::processor
