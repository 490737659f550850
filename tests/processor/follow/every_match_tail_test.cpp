// TailFiles with tail-every-match: every matching file followed at once, on real files in a temp
// folder with both change-detection kinds; the descriptor limit is lowered in a forked child.

#include "processor/follow/every_match_tail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel_drain.h"
#include "eventually.h"
#include "file_append.h"
#include "identity_of.h"
#include "open_count.h"
#include "processor/follow/checkpoint_file.h"
#include "processor/follow/tail_files.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes the queued blocks as a source would and keeps, per file, the numbers of the lines
// "<file> <number>" in arrival order, and when each line arrived.
class Collector {
 public:
  explicit Collector(base::Channel<LineBlock>& lines)
      : lines_(lines), task_([this](std::stop_token stop) { run(stop); }) {}

  using ByFileMap = std::map<std::string, std::vector<int>>;
  // Waits until pred holds for the lines by file that arrived so far.
  bool WaitUntil(const std::function<bool(const ByFileMap&)>& pred,
                 std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return pred(byFile_); });
  }
  // Every line of every file arrived: want gives the count per file.
  bool WaitForAll(const std::map<std::string, int>& want) {
    return WaitUntil([&](const ByFileMap& byFile) {
      for (const auto& [file, n] : want) {
        const auto it = byFile.find(file);
        if (n > 0 && (it == byFile.end() || static_cast<int>(it->second.size()) < n)) {
          return false;
        }
      }
      return true;
    });
  }
  ByFileMap ByFile() {
    std::lock_guard lock(mu_);
    return byFile_;
  }
  // Where each line ended in its file, as its record would say.
  std::map<std::string, std::vector<data::FilePosition>> Ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }
  std::optional<Clock::time_point> ArrivalOf(const std::string& line) {
    std::lock_guard lock(mu_);
    const auto it = arrivals_.find(line);
    return it == arrivals_.end() ? std::nullopt : std::optional(it->second);
  }
  // Lines to be timed as they arrive.
  void Time(const std::string& line) {
    std::lock_guard lock(mu_);
    timed_.insert(line);
  }

 private:
  void run(std::stop_token stop) {
    std::vector<LineBlock> batch;
    while (lines_.ReceiveBatch(batch, stop)) {
      const auto now = Clock::now();
      std::lock_guard lock(mu_);
      for (const auto& block : batch) {
        std::size_t at = 0;
        std::size_t run = 0;
        std::string_view line;
        for (std::size_t from = at; NextLineOfBlock(block.lines, at, line); from = at) {
          const data::FilePosition end = block.EndOf(from, at, run);
          const std::size_t blank = line.find(' ');
          if (blank == std::string_view::npos) continue;  // a busy file's filler
          if (timed_.contains(std::string(line))) arrivals_[std::string(line)] = now;
          const std::string file(line.substr(0, blank));
          byFile_[file].push_back(std::stoi(std::string(line.substr(blank + 1))));
          ends_[file].push_back(end);
        }
      }
      batch.clear();
      changed_.notify_all();
    }
  }

  base::Channel<LineBlock>& lines_;
  std::mutex mu_;  // guards byFile_, arrivals_, timed_
  std::condition_variable changed_;
  ByFileMap byFile_;
  std::map<std::string, std::vector<data::FilePosition>> ends_;
  std::set<std::string> timed_;
  std::map<std::string, Clock::time_point> arrivals_;
  std::jthread task_;
};

// TailFiles with tail-every-match on patterns; errors and information lines drained.
struct EveryMatchRun {
  EveryMatchRun(std::vector<std::string> patterns, bool poll, std::string stateDir = "") {
    config.TailPoll = poll;
    config.TailEveryMatch = true;
    config.StateDir = std::move(stateDir);
    tail.Start(std::move(patterns), config, channels, queue);
  }
  ~EveryMatchRun() { tail.Stop(); }

  // Waits for the line that tells how many files the first pass follows.
  bool started(std::chrono::milliseconds timeout = 10s) {
    return infos.WaitUntil(
        [](const auto& lines) {
          return std::any_of(lines.begin(), lines.end(),
                             [](const auto& l) { return l.starts_with("following "); });
        },
        timeout);
  }

  config::Config config;
  Channels channels;
  LineQueue queue{1};
  TailFiles tail;
  Collector lines{queue.Blocks()};
  testing::Drain<std::string> infos{channels.InfoChan};
  testing::Drain<base::Error> errors{channels.ErrorChan};
};

std::string name(int k) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "f%03d", k);
  return buf;
}

std::string line(int file, int number) { return name(file) + " " + std::to_string(number) + "\n"; }

class EveryMatchTest : public ::testing::TestWithParam<bool> {
 protected:
  bool poll() const { return GetParam(); }
  testing::TempDir dir_;
};

// 200 logs under one pattern, and 20 more that come while lines are written: every line once,
// in its file's order; what was there before the start, and ".gz" files, never.
TEST_P(EveryMatchTest, FollowsEveryMatchingFile) {
  constexpr int kOld = 200, kNew = 20, kRounds = 5;
  for (int f = 0; f < kOld; ++f) dir_.Write(name(f) + ".log", "before 1\n");
  dir_.Write("old.log.gz", "z 1\n");
  EveryMatchRun run({dir_.File("*")}, poll());
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.infos.Items().front(), "following 200 files that match " + dir_.File("*") + "\n");
  std::map<std::string, int> want;
  for (int round = 0; round < kRounds; ++round) {
    for (int f = 0; f < kOld; ++f) testing::Append(dir_.File(name(f) + ".log"), line(f, round));
    // A new file's lines from before it was found are read too.
    const int fresh = kOld + round * (kNew / kRounds);
    for (int f = fresh; f < fresh + kNew / kRounds; ++f) {
      std::string text;
      for (int n = 0; n < kRounds; ++n) text += line(f, n);
      dir_.Write(name(f) + ".log", text);
      want[name(f)] = kRounds;
    }
    testing::Append(dir_.File("old.log.gz"), "z 2\n");
  }
  for (int f = 0; f < kOld; ++f) want[name(f)] = kRounds;
  ASSERT_TRUE(run.lines.WaitForAll(want));
  // Anything doubled or late shows within a moment.
  std::this_thread::sleep_for(300ms);
  std::vector<int> inOrder(kRounds);
  for (int n = 0; n < kRounds; ++n) inOrder[n] = n;
  const auto got = run.lines.ByFile();
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [file, numbers] : got) EXPECT_EQ(numbers, inOrder) << file;
  // Lines of many files share a block: each still tells where it ended in its own file.
  for (const auto& [file, ends] : run.lines.Ends()) {
    const bool old = std::stoi(file.substr(1)) < kOld;
    const std::uint64_t first = old ? 9 : 0;  // "before 1\n"
    const std::uint64_t number = testing::IdentityOf(dir_.File(file + ".log")).Number();
    for (std::size_t n = 0; n < ends.size(); ++n) {
      EXPECT_EQ(ends[n].file, number) << file;
      EXPECT_EQ(ends[n].offset, first + 7 * (n + 1)) << file << " line " << n;
    }
  }
  EXPECT_TRUE(run.errors.Items().empty());
}

// A log moved away is read on while the server still writes to it, and closed once quiet; the
// new file under its name is read from its beginning; one removed is closed as well.
TEST_P(EveryMatchTest, MovedFileIsReadToItsEndAndClosedOnceQuiet) {
  const std::string log = dir_.Write("a.log", "");
  const std::string gone = dir_.Write("b.log", "");
  const std::string moved = dir_.File("a.old");
  EveryMatchRun run({dir_.File("*.log")}, poll());
  ASSERT_TRUE(run.started());
  const int writer = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "a 0\n", 4), 4);
  testing::Append(gone, "b 0\n");
  ASSERT_TRUE(run.lines.WaitForAll({{"a", 1}, {"b", 1}}));
  ASSERT_EQ(std::rename(log.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  // The server writes on to the file it has open before it reopens its log.
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(::write(writer, "a 1\n", 4), 4);
  ::close(writer);
  dir_.Write("a.log", "n 0\n");
  ASSERT_TRUE(run.lines.WaitForAll({{"a", 2}, {"n", 1}}));
  EXPECT_EQ(run.lines.ByFile()["a"], (std::vector<int>{0, 1}));
  EXPECT_TRUE(testing::Eventually(
      [&] {
        return testing::OpenCount(moved) == 0 && testing::OpenCount(gone + " (deleted)") == 0;
      },
      15s));
  EXPECT_EQ(testing::OpenCount(log), 1);
}

// A busy log does not hold up the others: a quiet file's line arrives while the busy one is
// read as fast as it is written.
TEST_P(EveryMatchTest, BusyFileDoesNotStarveQuietOnes) {
  constexpr int kQuiet = 20;
  for (int f = 0; f < kQuiet; ++f) dir_.Write(name(f) + ".log", "");
  const std::string busy = dir_.Write("busy.log", "");
  EveryMatchRun run({dir_.File("*.log")}, poll());
  ASSERT_TRUE(run.started());
  std::atomic<bool> writing{true};
  std::jthread writer([&] {
    // About 20 MB/s in 64 KiB writes of filler lines.
    const std::string chunk = [] {
      std::string s;
      while (s.size() < 64 * 1024) s += std::string(99, 'x') + "\n";
      return s;
    }();
    const int fd = ::open(busy.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    while (writing) {
      if (::write(fd, chunk.data(), chunk.size()) < 0) break;
      std::this_thread::sleep_for(3ms);
    }
    ::close(fd);
  });
  std::this_thread::sleep_for(300ms);
  Clock::duration worst{};
  for (int f = 0; f < kQuiet; ++f) {
    const std::string text = line(f, 0);
    run.lines.Time(text.substr(0, text.size() - 1));
    const auto written = Clock::now();
    testing::Append(dir_.File(name(f) + ".log"), text);
    ASSERT_TRUE(
        run.lines.WaitUntil([&](const auto& byFile) { return byFile.contains(name(f)); }, 10s))
        << name(f);
    worst = std::max(worst, *run.lines.ArrivalOf(text.substr(0, text.size() - 1)) - written);
    std::this_thread::sleep_for(20ms);
  }
  writing = false;
  RecordProperty(
      "worst_quiet_line_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()));
  // Generous: a correctness bound, not a speed target (bench/every_match.sh measures).
  EXPECT_LT(worst, 2s);
}

// With state-dir each file has its checkpoint: every file resumes where the last run left it.
TEST_P(EveryMatchTest, EachFileResumesFromItsCheckpoint) {
  const std::string pattern = dir_.File("*.log");
  const std::string a = dir_.Write("a.log", "a 0\na 1\n");
  const std::string b = dir_.Write("b.log", "b 0\nb 1\nb 2\n");
  const std::string state = dir_.File("state");
  std::filesystem::create_directory(state);
  ASSERT_TRUE(WriteCheckpoints(
      CheckpointFilePath(state),
      {{.file = testing::IdentityOf(a), .pattern = pattern, .name = a, .offset = 4},
       {.file = testing::IdentityOf(b), .pattern = pattern, .name = b, .offset = 8}}));
  // Came while kiv was down: read whole.
  dir_.Write("c.log", "c 0\n");
  EveryMatchRun run({pattern}, poll(), state);
  ASSERT_TRUE(run.lines.WaitForAll({{"a", 1}, {"b", 1}, {"c", 1}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(run.lines.ByFile(),
            (std::map<std::string, std::vector<int>>{{"a", {1}}, {"b", {2}}, {"c", {0}}}));
  EXPECT_TRUE(run.errors.Items().empty());
}

// Below the descriptor limit (lowered in a child process) kiv follows what it can, says so
// once, and the followed files keep working; more are followed as descriptors come free.
TEST_P(EveryMatchTest, DescriptorLimitIsToldOnceAndTheRestGoOn) {
  constexpr int kFiles = 200;
  for (int f = 0; f < kFiles; ++f) dir_.Write(name(f) + ".log", "");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // The child tells what it found as text; the parent checks it.
    std::string out;
    {
      const struct rlimit limit = {100, 100};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
      EveryMatchRun run({dir_.File("*.log")}, poll());
      if (!run.started()) ::_exit(4);
      for (int f = 0; f < kFiles; ++f) testing::Append(dir_.File(name(f) + ".log"), line(f, 0));
      run.lines.WaitUntil([](const auto& byFile) { return byFile.size() >= 40; }, 10s);
      std::this_thread::sleep_for(500ms);
      const std::size_t first = run.lines.ByFile().size();
      // Files removed: their descriptors come free once they are quiet.
      for (int f = 0; f < kFiles; ++f) {
        if (run.lines.ByFile().contains(name(f)) && f % 2 == 0) {
          ::unlink(dir_.File(name(f) + ".log").c_str());
        }
      }
      // Those left out are taken up from their end: what is written after that comes.
      bool more = false;
      for (int k = 0; k < 40 && !more; ++k) {
        for (int f = 0; f < kFiles; ++f) {
          const std::string path = dir_.File(name(f) + ".log");
          if (::access(path.c_str(), F_OK) == 0) testing::Append(path, line(f, k + 1));
        }
        std::this_thread::sleep_for(500ms);
        more = run.lines.ByFile().size() > first;
      }
      out = std::to_string(first) + " " + std::to_string(run.lines.ByFile().size()) + "\n";
      for (const auto& e : run.errors.Items()) out += e.text + "\n";
    }
    [[maybe_unused]] const ssize_t n = ::write(report[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::istringstream in(out);
  std::size_t first = 0, later = 0;
  in >> first >> later;
  EXPECT_GT(first, 30u);
  EXPECT_LT(first, 100u);
  EXPECT_GT(later, first);
  std::vector<std::string> errors;
  std::string e;
  std::getline(in, e);
  while (std::getline(in, e)) errors.push_back(e);
  ASSERT_EQ(errors.size(), 1u) << out;
  EXPECT_TRUE(errors[0].starts_with("tail error " + dir_.Path().string()));
  EXPECT_NE(errors[0].find("near the limit of open files"), std::string::npos) << errors[0];
}

INSTANTIATE_TEST_SUITE_P(Detection, EveryMatchTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Poll" : "Notify"; });

}  // namespace
}  // namespace kiv::processor
