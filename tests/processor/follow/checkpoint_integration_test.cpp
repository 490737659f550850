// Restarts with state-dir through the real program and a real nats-server: a followed log
// resumes where the last run left off, whether the run was stopped or killed and whatever
// happened to the log meanwhile; with JetStream every line is in the stream exactly once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "access_line.h"
#include "eventually.h"
#include "file_append.h"
#include "jetstream_api.h"
#include "kiv_run.h"
#include "nats_server.h"
#include "processor/follow/checkpoint_file.h"
#include "subscriber.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

// Lines from up to (not including) to, appended to path in one write.
void appendLines(const std::string& path, int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += AccessLine(i);
  Append(path, text);
}

// One run of kiv following log, its checkpoints in the folder state.
class FollowRun {
 public:
  FollowRun(const TempDir& dir, const NatsServer& server, const std::string& subject,
            const std::string& log, const std::string& state, std::vector<std::string> extra = {})
      : log_(log) {
    std::vector<std::string> args = {"--apache-log=" + log, "--live=false", "--state-dir=" + state};
    args.insert(args.end(), extra.begin(), extra.end());
    kiv_ = std::make_unique<Subprocess>(KivSpec(dir, server, subject, args));
  }

  // Waits until kiv follows the log: probes that it rejects, each a line of the log.
  void waitUntilFollowing() {
    ASSERT_TRUE(kiv_->WaitForOutput("new tail for " + log_, 10s)) << kiv_->Stdout();
    for (int k = 0;; ++k) {
      ASSERT_LT(k, 40) << kiv_->Stdout();
      const std::string probe = "probe-" + std::to_string(probes_++);
      Append(log_, probe + "\n");
      if (kiv_->WaitForOutput("not matched): " + probe, 500ms)) return;
    }
  }

  // Ends kiv with sig; a SIGTERM must end it cleanly.
  void end(int sig) {
    kiv_->Signal(sig);
    const auto status = kiv_->Wait(30s);
    ASSERT_TRUE(status.has_value());
    if (sig == SIGTERM) {
      EXPECT_EQ(*status, 0) << kiv_->Stdout() << kiv_->Stderr();
    }
  }

  Subprocess& process() { return *kiv_; }

 private:
  std::string log_;
  std::unique_ptr<Subprocess> kiv_;
  inline static int probes_ = 0;  // every probe is new, across runs
};

// The URLs received, with how often each came.
std::map<std::string, int> urlCounts(const std::vector<data::Request>& records) {
  std::map<std::string, int> counts;
  for (const auto& r : records) ++counts[r.Url];
  return counts;
}

// Whether every line below n has arrived at least once.
bool everyLine(Subscriber& sub, int n) {
  const auto counts = urlCounts(sub.Records());
  for (int i = 0; i < n; ++i) {
    if (!counts.contains("/n/" + std::to_string(i))) return false;
  }
  return true;
}

enum class WhileDown { kWritten, kRotated, kCutShort };

// What happens to the log while kiv is down, after lines below from were written: lines
// [from, to) are written, to the log; or half of them, then the log is rotated (renamed, a new
// file under its name) and the rest goes to the new file; or the log is cut short first.
void whileDown(WhileDown what, const std::string& log, int from, int to) {
  const int middle = (from + to) / 2;
  switch (what) {
    case WhileDown::kWritten:
      appendLines(log, from, to);
      break;
    case WhileDown::kRotated:
      appendLines(log, from, middle);
      ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
      ::close(::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      appendLines(log, middle, to);
      break;
    case WhileDown::kCutShort:
      ASSERT_EQ(::truncate(log.c_str(), 0), 0);
      appendLines(log, from, to);
      break;
  }
}

// Core NATS: no line is lost across a stop or a kill and the next start. (Lines may come twice
// where the last run had not told how far it had published.)
TEST(CheckpointIntegrationTest, NoLineIsLostAcrossARestart) {
  struct Case {
    const char* name;
    int signal;
    WhileDown whileDown;
  } cases[] = {
      {"stopped and started", SIGTERM, WhileDown::kWritten},
      {"killed and started", SIGKILL, WhileDown::kWritten},
      {"rotated while stopped", SIGTERM, WhileDown::kRotated},
      {"cut short while killed", SIGKILL, WhileDown::kCutShort},
  };
  constexpr int kBatch = 200;
  NatsServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Subscriber sub(server.Url(), "restart");
    TempDir dir;
    const std::string log = dir.Write("access.log", "");
    const std::string state = dir.File("state");
    {
      FollowRun first(dir, server, "restart", log, state);
      first.waitUntilFollowing();
      appendLines(log, 0, kBatch);
      ASSERT_TRUE(Eventually([&] { return everyLine(sub, kBatch); }, 20s));
      // Killed only once the state file knows the log (it is written as soon as following
      // begins): before that, the next start would begin at the end like a first one.
      ASSERT_TRUE(Eventually(
          [&] {
            const auto read = processor::ReadCheckpoints(processor::CheckpointFilePath(state));
            return read && read->size() == 1;
          },
          10s));
      first.end(c.signal);
    }
    whileDown(c.whileDown, log, kBatch, 2 * kBatch);
    FollowRun second(dir, server, "restart", log, state);
    ASSERT_TRUE(second.process().WaitForOutput("new tail for " + log, 10s));
    appendLines(log, 2 * kBatch, 3 * kBatch);
    EXPECT_TRUE(Eventually([&] { return everyLine(sub, 3 * kBatch); }, 20s))
        << second.process().Stdout();
    second.end(SIGTERM);
  }
}

// The URLs of the records a stream holds, read one message at a time from the JetStream API.
std::map<std::string, int> streamUrlCounts(const std::string& url, const std::string& stream) {
  std::map<std::string, int> counts;
  const std::int64_t n = StreamMessages(url, stream);
  for (std::int64_t seq = 1; seq <= n; ++seq) {
    const auto answer = nlohmann::json::parse(
        JsApi(url, "$JS.API.STREAM.MSG.GET." + stream, R"({"seq":)" + std::to_string(seq) + "}"),
        nullptr, /*allow_exceptions=*/false);
    const auto data = answer.contains("message") ? answer["message"].value("data", "") : "";
    std::string payload;
    int bits = -8;
    unsigned value = 0;
    for (const char ch : data) {
      static constexpr std::string_view kDigits =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const auto d = kDigits.find(ch);
      if (d == std::string_view::npos) break;
      value = (value << 6) | static_cast<unsigned>(d);
      if ((bits += 6) >= 0) {
        payload.push_back(static_cast<char>((value >> bits) & 0xff));
        bits -= 8;
      }
    }
    data::Request r;
    EXPECT_TRUE(r.Unmarshal(payload).has_value()) << "message " << seq;
    ++counts[r.Url];
  }
  return counts;
}

// JetStream: a kill, then a rotation while kiv is down, then a start within the stream's
// duplicate window: every line is in the stream exactly once. What the next start reads again
// carries the message ids it had, which the stream drops.
TEST(CheckpointIntegrationTest, JetStreamHoldsEveryLineOnceAcrossAKill) {
  constexpr int kBatch = 300;
  NatsServerOptions options;
  options.jetstream = true;
  NatsServer server(options);
  CreateStream(server.Url(), "FOLLOWED", "followed");
  TempDir dir;
  const std::string log = dir.Write("access.log", "");
  const std::string state = dir.File("state");
  {
    FollowRun first(dir, server, "followed", log, state, {"--nats-jetstream"});
    first.waitUntilFollowing();
    appendLines(log, 0, kBatch);
    ASSERT_TRUE(
        Eventually([&] { return StreamMessages(server.Url(), "FOLLOWED") >= kBatch; }, 20s));
    // More lines that may or may not be published when the kill comes.
    appendLines(log, kBatch, 2 * kBatch);
    first.end(SIGKILL);
  }
  whileDown(WhileDown::kRotated, log, 2 * kBatch, 3 * kBatch);
  FollowRun second(dir, server, "followed", log, state, {"--nats-jetstream"});
  ASSERT_TRUE(second.process().WaitForOutput("new tail for " + log, 10s));
  appendLines(log, 3 * kBatch, 4 * kBatch);
  EXPECT_TRUE(
      Eventually([&] { return StreamMessages(server.Url(), "FOLLOWED") >= 4 * kBatch; }, 30s))
      << second.process().Stdout();
  second.end(SIGTERM);

  const auto counts = streamUrlCounts(server.Url(), "FOLLOWED");
  int missing = 0, repeated = 0;
  for (int i = 0; i < 4 * kBatch; ++i) {
    const auto it = counts.find("/n/" + std::to_string(i));
    if (it == counts.end()) {
      ++missing;
    } else if (it->second > 1) {
      ++repeated;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(4 * kBatch));
}

}  // namespace
}  // namespace kiv::testing
