#include "processor/follow/tail_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/split_list.h"
#include "channel_drain.h"
#include "eventually.h"
#include "file_append.h"
#include "identity_of.h"
#include "log_writer.h"
#include "open_count.h"
#include "processor/follow/checkpoint_file.h"
#include "processor/follow/file_identity.h"
#include "processor/follow/local_time.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

void setMtime(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct timespec mtimeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

std::string newTail(const std::string& pattern, const std::string& file) {
  const struct timespec t = file.empty() ? timespec{0, 0} : mtimeOf(file);
  return "new tail for " + pattern + ": " + file + " (" + FormatLocalTime(t) + ")\n";
}

// A TailFiles running on patterns, its lines queued in blocks that hold capacity lines in all
// (as a source that takes them in another thread), every other queue drained.
struct TailRun {
  TailRun(std::vector<std::string> patterns, bool poll, std::size_t capacity = 1000,
          std::string stateDir = "")
      : queue(std::max<std::size_t>(capacity / TailFiles::kForwardBatch, 1)), tail(capacity) {
    config.TailPoll = poll;
    config.StateDir = std::move(stateDir);
    tail.Start(std::move(patterns), config, channels, queue);
  }
  ~TailRun() { tail.Stop(); }

  config::Config config;
  Channels channels;
  LineQueue queue;
  TailFiles tail;
  testing::Drain<std::string> infos{channels.InfoChan};
  testing::Drain<base::Error> errors{channels.ErrorChan};
};

bool isProbe(const std::string& line) { return line.starts_with("probe "); }

// The lines of queued blocks.
Lines linesOf(const std::vector<LineBlock>& blocks) {
  Lines out;
  for (const auto& block : blocks) {
    std::size_t at = 0;
    std::string_view line;
    while (NextLineOfBlock(block.lines, at, line)) out.emplace_back(line);
  }
  return out;
}

// Reads the queued blocks as a source would.
struct Reading {
  explicit Reading(TailRun& run) : lines(run.queue.Blocks()) {}

  // A new follower reads from where the file ended when it started, a moment after discovery
  // reported it. Appends probe lines to path until one has arrived `copies` times, so that
  // every follower of the file delivers what is written next.
  void sync(const std::string& path, int copies = 1) {
    for (int k = 0; k < 40; ++k) {
      const std::string probe = "probe " + std::to_string(probes_++);
      testing::Append(path, probe + "\n");
      if (lines.WaitUntil(
              [&](const std::vector<LineBlock>& blocks) {
                const Lines got = linesOf(blocks);
                return std::count(got.begin(), got.end(), probe) >= copies;
              },
              500ms)) {
        return;
      }
    }
    FAIL() << "no follower on " << path;
  }

  // The lines that arrived, without probes.
  Lines got() {
    Lines out;
    for (auto& l : linesOf(lines.Items())) {
      if (!isProbe(l)) out.push_back(std::move(l));
    }
    return out;
  }

  bool waitFor(const Lines& want) {
    return lines.WaitUntil([&](const std::vector<LineBlock>& blocks) {
      const Lines all = linesOf(blocks);
      return static_cast<std::size_t>(std::count_if(
                 all.begin(), all.end(), [](const auto& l) { return !isProbe(l); })) >= want.size();
    });
  }

  testing::Drain<LineBlock> lines;

 private:
  int probes_ = 0;  // every probe is new, so that an earlier one cannot count
};

// The same sync for a test that reads the queue itself: the probes are taken out again.
void syncQueue(const std::string& path, base::Channel<LineBlock>& lines) {
  for (int k = 0; k < 40; ++k) {
    testing::Append(path, "probe " + std::to_string(k) + "\n");
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (lines.Size() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    if (lines.Size() > 0) {
      while (lines.TryReceive()) {
      }
      return;
    }
  }
  FAIL() << "no follower on " << path;
}

// The lines of a LogWriter that wrote `written` lines through `openings` openings: each exactly
// once, and those of each opening in order.
void expectEveryLineOnce(const Lines& got, int written, int openings) {
  std::set<int> seen;
  std::map<int, int> lastOf;  // per opening of the file: the last number that arrived
  int duplicated = 0, misordered = 0;
  for (const auto& line : got) {
    int opening = 0, number = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "w %d %d", &opening, &number), 2) << line;
    if (!seen.insert(number).second) ++duplicated;
    if (auto it = lastOf.find(opening); it != lastOf.end() && it->second > number) ++misordered;
    lastOf[opening] = number;
  }
  EXPECT_EQ(written - static_cast<int>(seen.size()), 0) << "lines lost of " << written;
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(misordered, 0);
  EXPECT_EQ(lastOf.size(), static_cast<std::size_t>(openings)) << ::testing::PrintToString(lastOf);
}

class TailFilesTest : public ::testing::TestWithParam<bool> {
 protected:
  bool poll() const { return GetParam(); }
  testing::TempDir dir_;
};

TEST_P(TailFilesTest, FollowsAppendedLinesFromTheEnd) {
  const std::string log = dir_.Write("access.log", "written before\nalso before\n");
  TailRun run({log}, poll());
  Reading reading(run);
  ASSERT_TRUE(run.infos.WaitForCount(1));
  EXPECT_EQ(run.infos.Items(), Lines{newTail(log, log)});
  reading.sync(log);

  testing::Append(log, "one\n");
  testing::Append(log, "windows line\r\n");
  testing::Append(log, "a line in ");
  ASSERT_TRUE(reading.waitFor({"one", "windows line\r"}));
  testing::Append(log, "two pieces\n\nlast\n");
  const Lines want = {"one", "windows line\r", "a line in two pieces", "", "last"};
  ASSERT_TRUE(reading.waitFor(want));
  EXPECT_EQ(reading.got(), want);
  EXPECT_TRUE(run.errors.Items().empty());
}

// A line too long to be kept is reported once, by file name, before its line feed arrives;
// the line after it is delivered.
TEST_P(TailFilesTest, LineOverTheLimitIsReportedOnce) {
  const std::string log = dir_.Write("access.log", "");
  TailRun run({log}, poll());
  Reading reading(run);
  ASSERT_TRUE(run.infos.WaitForCount(1));
  reading.sync(log);
  testing::Append(log, std::string(3 << 20, 'x'));
  ASSERT_TRUE(run.errors.WaitForCount(1));
  testing::Append(log, "\nvalid\n");
  ASSERT_TRUE(reading.waitFor({"valid"}));
  EXPECT_EQ(reading.got(), Lines{"valid"});
  std::vector<std::string> errors;
  for (const auto& e : run.errors.Items()) errors.push_back(e.text);
  EXPECT_EQ(errors, Lines{"line longer than 1048576 bytes skipped in " + log});
}

TEST_P(TailFilesTest, RotationByRenameReadsTheNewFileFromItsStart) {
  const std::string log = dir_.Write("access.log", "");
  TailRun run({log}, poll());
  Reading reading(run);
  ASSERT_TRUE(run.infos.WaitForCount(1));
  reading.sync(log);
  testing::Append(log, "before rotation\n");
  ASSERT_TRUE(reading.waitFor({"before rotation"}));

  testing::Append(log, "last of the old file\n");
  const std::string fresh = dir_.Write("access.log.tmp", "first of the new file\n");
  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
  ASSERT_EQ(std::rename(fresh.c_str(), log.c_str()), 0);
  testing::Append(log, "second of the new file\n");

  const Lines want = {"before rotation", "last of the old file", "first of the new file",
                      "second of the new file"};
  ASSERT_TRUE(reading.waitFor(want));
  EXPECT_EQ(reading.got(), want);
  // Discovery still sees the same name, so it has nothing to say.
  EXPECT_EQ(run.infos.Items().size(), 1u);
}

TEST_P(TailFilesTest, TruncationReadsFromTheStartAgain) {
  const std::string log = dir_.Write("access.log", std::string(100, 'x') + "\n");
  TailRun run({log}, poll());
  Reading reading(run);
  ASSERT_TRUE(run.infos.WaitForCount(1));
  reading.sync(log);
  testing::Append(log, "before truncation\n");
  ASSERT_TRUE(reading.waitFor({"before truncation"}));

  ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  testing::Append(log, "after\n");
  const Lines want = {"before truncation", "after"};
  ASSERT_TRUE(reading.waitFor(want));
  EXPECT_EQ(reading.got(), want);
}

// Glob errors of a malformed pattern beside the others: each one is a discovery pass.
std::size_t passes(TailRun& run, const std::string& bad) {
  const auto errors = run.errors.Items();
  return std::count_if(errors.begin(), errors.end(), [&](const base::Error& e) {
    return e.text.starts_with("glob error for " + bad + ":");
  });
}

// A file that starts to match after the start is new: read from its beginning. The file it
// replaces is read on while it grows, let go once quiet for 5 s, and never chosen again.
TEST_P(TailFilesTest, NewerFileTakesOver) {
  // File times have the granularity of a clock tick, so the files' order of names favours
  // the new file: on a tie the first name wins.
  const std::string pattern = dir_.File("*.log");
  const std::string bad = dir_.File("[x");
  const std::string old = dir_.Write("z.log", "before the start\n");
  setMtime(old, 1000000000);
  TailRun run({pattern, bad}, poll());
  Reading reading(run);
  ASSERT_TRUE(run.infos.WaitForCount(1));
  reading.sync(old);
  testing::Append(old, "old 1\n");
  ASSERT_TRUE(reading.waitFor({"old 1"}));
  setMtime(old, 1000000000);

  const std::string fresh = dir_.Write("a.log", "before discovery\n");
  ASSERT_TRUE(run.infos.WaitForCount(2, 5s));
  EXPECT_EQ(run.infos.Items()[1], newTail(pattern, fresh));
  testing::Append(fresh, "new 1\n");
  testing::Append(old, "old 2\n");
  ASSERT_TRUE(reading.waitFor({"old 1", "before discovery", "new 1", "old 2"}));
  Lines got = reading.got();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Lines{"before discovery", "new 1", "old 1", "old 2"}));

  // Once quiet, the old file is let go; written again and newer than any other, it is still
  // not chosen.
  ASSERT_TRUE(testing::Eventually([&] { return testing::OpenCount(old) == 0; }, 15s));
  testing::Append(old, "old 3\n");
  setMtime(old, 2000000000);
  const std::size_t before = passes(run, bad);
  ASSERT_TRUE(testing::Eventually([&] { return passes(run, bad) >= before + 2; }, 5s));
  testing::Append(fresh, "new 2\n");
  ASSERT_TRUE(reading.waitFor(Lines(5)));
  EXPECT_EQ(reading.got().back(), "new 2");
  EXPECT_EQ(reading.got().size(), 5u);
  EXPECT_EQ(run.infos.Items().size(), 2u);
}

TEST_P(TailFilesTest, ChoosesByModificationTime) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, time_t>> files;  // created in this order
    const char* want;
  } cases[] = {
      {"newest wins", {{"a.log", 1000}, {"b.log", 3000}, {"c.log", 2000}}, "b.log"},
      {"tie keeps the first in match order", {{"b.log", 2000}, {"a.log", 2000}}, "a.log"},
      {"compressed never followed", {{"x.log", 1000}, {"y.log.gz", 5000}}, "x.log"},
      {"hidden files match", {{".h.log", 3000}, {"v.log", 1000}}, ".h.log"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    for (const auto& [name, mtime] : c.files) setMtime(dir.Write(name, ""), mtime);
    const std::string pattern = dir.File("*");
    TailRun run({pattern}, poll());
    ASSERT_TRUE(run.infos.WaitForCount(1)) << c.name;
    EXPECT_EQ(run.infos.Items(), Lines{newTail(pattern, dir.File(c.want))}) << c.name;
  }
}

TEST_P(TailFilesTest, VanishedMatchesAreReportedAndNothingIsDelivered) {
  const std::string pattern = dir_.File("*.log");
  const std::string log = dir_.Write("a.log", "");
  TailRun run({pattern}, poll());
  Reading reading(run);
  ASSERT_TRUE(run.infos.WaitForCount(1));
  ASSERT_EQ(::unlink(log.c_str()), 0);
  ASSERT_TRUE(run.infos.WaitForCount(2, 5s));
  EXPECT_EQ(run.infos.Items()[1], newTail(pattern, ""));

  // Matching again: the file is new, and read from its start (by the follower, which re-opens
  // the name by itself, or by a new one).
  dir_.Write("a.log", "old\n");
  ASSERT_TRUE(run.infos.WaitForCount(3, 5s));
  testing::Append(log, "new\n");
  ASSERT_TRUE(reading.waitFor({"old", "new"}));
  EXPECT_EQ(reading.got(), (Lines{"old", "new"}));
}

TEST_P(TailFilesTest, ReportsErrorsEveryPass) {
  const std::string bad = dir_.File("[x");
  const std::string dangling = dir_.File("dangling.log");
  std::filesystem::create_symlink(dir_.File("missing"), dangling);
  TailRun run({bad, dir_.File("*.log"), dir_.File("nothing-*")}, poll());
  const std::string globError = "glob error for " + bad + ": syntax error in pattern";
  const std::string statError = "stat error " + dir_.File("*.log") + " - " + dangling + ": stat " +
                                dangling + ": no such file or directory";
  auto count = [](const std::vector<base::Error>& errors, const std::string& text) {
    return std::count_if(errors.begin(), errors.end(),
                         [&](const base::Error& e) { return e.text == text; });
  };
  // Once per pass, for as long as it runs.
  ASSERT_TRUE(run.errors.WaitUntil(
      [&](const auto& errors) {
        return count(errors, globError) >= 2 && count(errors, statError) >= 2;
      },
      5s));
  for (const auto& e : run.errors.Items()) {
    EXPECT_TRUE(e.text == globError || e.text == statError) << e.text;
  }
  // A pattern that matches nothing is no news.
  EXPECT_TRUE(run.infos.Items().empty());
}

TEST_P(TailFilesTest, TwoPatternsOnOneFileDeliverEveryLineTwice) {
  const std::string log = dir_.Write("access.log", "");
  TailRun run(base::SplitList(log + " ,\t" + dir_.File("*.log")), poll());
  Reading reading(run);
  ASSERT_TRUE(run.infos.WaitForCount(2));
  reading.sync(log, 2);
  testing::Append(log, "once\n");
  ASSERT_TRUE(reading.waitFor({"once", "once"}));
  EXPECT_EQ(reading.got(), (Lines{"once", "once"}));
}

TEST_P(TailFilesTest, FullQueueLosesNothing) {
  const std::string log = dir_.Write("access.log", "");
  constexpr int kLines = 5000;
  TailRun run({log}, poll(), 1000);
  ASSERT_TRUE(run.infos.WaitForCount(1));
  syncQueue(log, run.queue.Blocks());
  std::string text;
  for (int i = 0; i < kLines; ++i) text += "line " + std::to_string(i) + "\n";
  testing::Append(log, text);

  // Nobody reads: the queue fills up (one block of up to 1000 lines) and stays full, the
  // forwarder waits with the next block, the rest waits in the file.
  auto& lines = run.queue.Blocks();
  ASSERT_TRUE(testing::Eventually([&] { return lines.BlockedSenders() == 1; }, 10s));
  EXPECT_EQ(lines.Size(), 1u);

  Reading reading(run);
  ASSERT_TRUE(reading.waitFor(Lines(kLines)));
  const Lines got = reading.got();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(got[i], "line " + std::to_string(i));
}

TEST_P(TailFilesTest, StopEndsEveryTask) {
  const std::string log = dir_.Write("access.log", "");
  auto run = std::make_unique<TailRun>(std::vector<std::string>{log}, poll(), 1);
  ASSERT_TRUE(run->infos.WaitForCount(1));
  syncQueue(log, run->queue.Blocks());
  // With the queue full and a follower waiting to hand over, Stop still ends everything.
  testing::Append(log, "1\n2\n3\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (run->queue.Blocks().Size() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  run->tail.Stop();
  // A queue of one line holds blocks of one line.
  const auto block = run->queue.Blocks().TryReceive();
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->lines, "1\n");
  run.reset();
}

// A rotation while the server goes on writing through the descriptor it holds, until it
// reopens its log: every line of the old and the new files arrives exactly once, and the lines
// of each file in their order.
TEST_P(TailFilesTest, RotationUnderAWriterLosesNothing) {
  enum class Act { kRename, kDelete, kReopen };
  struct Step {
    std::chrono::milliseconds after;
    Act act;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* pattern = "";  // added to the log's name
  } cases[] = {
      {"renamed, the writer reopens 2 s later", {{0ms, Act::kRename}, {2000ms, Act::kReopen}}},
      // The old file, newer than any other while the writer goes on, is never taken up again.
      {"renamed, the pattern matches the rotated name too",
       {{0ms, Act::kRename}, {2000ms, Act::kReopen}},
       "*"},
      {"renamed twice within a second",
       {{0ms, Act::kRename}, {150ms, Act::kReopen}, {450ms, Act::kRename}, {150ms, Act::kReopen}}},
      {"deleted, the writer writes on and reopens 1 s later",
       {{0ms, Act::kDelete}, {1000ms, Act::kReopen}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string log = dir.Write("access.log", "");
    TailRun run({log + c.pattern}, poll());
    Reading reading(run);
    ASSERT_TRUE(run.infos.WaitForCount(1));
    reading.sync(log);

    // The writer's pace and the steps' pauses make the scenario; nothing is proven by them.
    testing::LogWriter writer(log, 2ms);
    std::this_thread::sleep_for(300ms);
    int rotations = 0, openings = 1;
    for (const auto& step : c.steps) {
      std::this_thread::sleep_for(step.after);
      switch (step.act) {
        case Act::kRename:
          ASSERT_EQ(std::rename(log.c_str(), (log + "." + std::to_string(++rotations)).c_str()), 0);
          break;
        case Act::kDelete:
          ASSERT_EQ(::unlink(log.c_str()), 0);
          break;
        case Act::kReopen:
          writer.Reopen();
          ++openings;
          break;
      }
    }
    std::this_thread::sleep_for(300ms);
    const int written = writer.Finish();

    reading.waitFor(Lines(static_cast<std::size_t>(written)));
    expectEveryLineOnce(reading.got(), written, openings);
  }
}

// Date-named logs, a new name every second while lines are written (as rotatelogs or cronolog
// write them): every file that came after the start is read from its beginning, so no line is
// lost, and the lines of each file keep their order.
TEST_P(TailFilesTest, DateNamedFilesLoseNothing) {
  const std::string pattern = dir_.File("access-*.log");
  // There before the start, and older than any other: the first pass has been made once it is
  // reported.
  setMtime(dir_.Write("access-old.log", ""), 1000000000);
  TailRun run({pattern}, poll());
  Reading reading(run);
  ASSERT_TRUE(run.infos.WaitForCount(1));

  constexpr int kFiles = 5;
  testing::LogWriter writer(
      [&](int opening) { return dir_.File("access-" + std::to_string(opening) + ".log"); }, 1ms);
  // The pauses make the scenario; nothing is proven by them.
  for (int i = 1; i < kFiles; ++i) {
    std::this_thread::sleep_for(1s);
    writer.Reopen();
  }
  std::this_thread::sleep_for(1s);
  const int written = writer.Finish();
  reading.waitFor(Lines(static_cast<std::size_t>(written)));
  expectEveryLineOnce(reading.got(), written, kFiles);
}

// Finish: what the followers had read reaches the sink, which is then closed.
TEST_P(TailFilesTest, FinishHandsOverEveryLineRead) {
  const std::string log = dir_.Write("access.log", "");
  constexpr int kLines = 200;
  TailRun run({log}, poll(), 10);
  ASSERT_TRUE(run.infos.WaitForCount(1));
  syncQueue(log, run.queue.Blocks());
  std::string text;
  for (int i = 0; i < kLines; ++i) text += "line " + std::to_string(i) + "\n";
  testing::Append(log, text);
  auto& lines = run.queue.Blocks();
  ASSERT_TRUE(testing::Eventually([&] { return lines.BlockedSenders() == 1; }, 10s));
  ASSERT_EQ(lines.Size(), 1u);  // a block of up to 10 lines

  run.tail.Finish();
  Reading reading(run);
  ASSERT_TRUE(reading.lines.WaitClosed());
  const Lines got = reading.got();
  // The queued lines, the block waiting for room, and whatever else had been read: a run from
  // the first line on without a gap.
  ASSERT_GE(got.size(), 11u);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], "line " + std::to_string(i));
}

// Directories, named pipes and sockets that match are passed over, however new; nothing
// blocks, so finishing is prompt.
TEST_P(TailFilesTest, FollowsRegularFilesOnly) {
  const std::string pattern = dir_.File("*.log");
  const std::string regular = dir_.Write("z.log", "");
  setMtime(regular, 1000000000);
  ASSERT_EQ(::mkfifo(dir_.File("a.log").c_str(), 0644), 0);
  std::filesystem::create_directory(dir_.File("b.log"));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir_.File("c.log");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  TailRun run({pattern}, poll());
  Reading reading(run);
  ASSERT_TRUE(run.infos.WaitForCount(1));
  EXPECT_EQ(run.infos.Items(), Lines{newTail(pattern, regular)});
  reading.sync(regular);
  testing::Append(regular, "one\n");
  ASSERT_TRUE(reading.waitFor({"one"}));

  const auto before = std::chrono::steady_clock::now();
  run.tail.Finish();
  EXPECT_TRUE(reading.lines.WaitClosed(5s));
  run.tail.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_EQ(reading.got(), Lines{"one"});
  EXPECT_EQ(run.infos.Items().size(), 1u);
  ::close(sock);
}

// A follower that cannot be started (here: no descriptor left for its watch) is reported once;
// the file stays the pattern's current one, so later passes do not try again.
TEST_P(TailFilesTest, FollowerThatCannotStart) {
#ifdef KIV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  const std::string log = dir_.Write("access.log", "");
  const std::string bad = dir_.File("[");
  // Asked before the limit is set: checking the fixture's type needs a descriptor under UBSan.
  const bool polling = poll();
  // The lowest free descriptor number becomes the limit: no new descriptor can be made.
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit none = old;
  none.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  {
    TailRun run({log, bad}, polling);
    const std::string globError = "glob error for " + bad + ": syntax error in pattern";
    // Two glob errors: two passes have been made.
    const bool passes = run.errors.WaitUntil([&](const auto& errors) {
      return std::count_if(errors.begin(), errors.end(),
                           [&](const base::Error& e) { return e.text == globError; }) >= 2;
    });
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(passes);
    std::vector<std::string> tailErrors;
    for (const auto& e : run.errors.Items()) {
      if (e.text != globError) tailErrors.push_back(e.text);
    }
    EXPECT_EQ(tailErrors, Lines{"tail error " + log + ": eventfd: too many open files"});
    EXPECT_EQ(run.infos.Items(), Lines{newTail(log, log)});
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
}

// What the last run left in state, followed for pattern log: the file now at log, read and
// published up to offset. A last run that saw another file under the same inode: another
// fingerprint.
void leave(const std::string& state, const std::string& log, std::uint64_t offset,
           std::optional<std::uint64_t> fingerprint = std::nullopt) {
  FileIdentity id = testing::IdentityOf(log);
  if (fingerprint) id.fingerprint = *fingerprint;
  ASSERT_TRUE(WriteCheckpoints(CheckpointFilePath(state),
                               {{.file = id, .pattern = log, .name = log, .offset = offset}}));
}

// With state-dir, following starts where the last run left off, whatever happened to the file
// while kiv was down.
TEST_P(TailFilesTest, ResumesFromCheckpoints) {
  struct Case {
    const char* name;
    // Writes the log, leaves the last run's state, changes the files as while kiv was down.
    std::function<void(const testing::TempDir&, const std::string& log, const std::string& state)>
        setUp;
    Lines want;  // in any order: a rotated file and the new one are read side by side
  } cases[] = {
      {"stopped and started",
       [](const auto& dir, const auto& log, const auto& state) {
         dir.Write("access.log", "1\n2\n");
         leave(state, log, 2);
         testing::Append(log, "3\n");
       },
       {"2", "3"}},
      {"rotated while stopped: the rest of the old file, the new one whole",
       [](const auto& dir, const auto& log, const auto& state) {
         dir.Write("access.log", "1\n2\n");
         leave(state, log, 2);
         ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
         testing::Append(log + ".1", "3\n");
         dir.Write("access.log", "n1\nn2\n");
       },
       {"2", "3", "n1", "n2"}},
      {"cut short while stopped: shorter than its checkpoint, read from its start",
       [](const auto& dir, const auto& log, const auto& state) {
         dir.Write("access.log", "1\n2\n3\n");
         leave(state, log, 6);
         ASSERT_EQ(::truncate(log.c_str(), 2), 0);
         testing::Append(log, "4\n");
       },
       {"1", "4"}},
      {"inode reused by a file with another first line: read from its start",
       [](const auto& dir, const auto& log, const auto& state) {
         dir.Write("access.log", "new 1\nnew 2\nnew 3\n");
         leave(state, log, 6, /*fingerprint=*/42);
       },
       {"new 1", "new 2", "new 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string log = dir.File("access.log");
    const std::string state = dir.File("state");
    std::filesystem::create_directory(state);
    c.setUp(dir, log, state);
    TailRun run({log}, poll(), 1000, state);
    Reading reading(run);
    ASSERT_TRUE(reading.waitFor(c.want));
    Lines got = reading.got();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(run.errors.Items().empty());
  }
}

// A server that names its logs by date started a new one while kiv was down: the rest of the
// checkpointed file, and the new one from its start.
TEST_P(TailFilesTest, NewDateNamedFileWhileStoppedIsReadWhole) {
  const std::string pattern = dir_.File("access-*.log");
  const std::string old = dir_.Write("access-1.log", "1\n2\n");
  const std::string state = dir_.File("state");
  std::filesystem::create_directory(state);
  ASSERT_TRUE(WriteCheckpoints(
      CheckpointFilePath(state),
      {{.file = testing::IdentityOf(old), .pattern = pattern, .name = old, .offset = 2}}));
  testing::Append(old, "3\n");
  const std::string fresh = dir_.Write("access-2.log", "n1\nn2\n");
  // The new file is the newest, whatever the clock's resolution.
  std::filesystem::last_write_time(
      old, std::filesystem::last_write_time(fresh) - std::chrono::seconds(10));
  TailRun run({pattern}, poll(), 1000, state);
  Reading reading(run);
  const Lines want = {"2", "3", "n1", "n2"};
  ASSERT_TRUE(reading.waitFor(want));
  Lines got = reading.got();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(run.errors.Items().empty());
}

// A state file that is not kiv's is reported and not used: the log is followed from its end,
// and the state file is written anew.
TEST_P(TailFilesTest, CorruptStateFileIsReportedAndNotUsed) {
  const std::string log = dir_.Write("access.log", "before\n");
  const std::string state = dir_.File("state");
  std::filesystem::create_directory(state);
  const std::string path = dir_.Write("state/checkpoints", "{}");
  TailRun run({log}, poll(), 1000, state);
  ASSERT_TRUE(run.errors.WaitForCount(1));
  EXPECT_EQ(run.errors.Items()[0].text,
            "state file " + path + " ignored: line 1: not a checkpoint file of kiv");
  Reading reading(run);
  reading.sync(log);
  testing::Append(log, "after\n");
  ASSERT_TRUE(reading.waitFor({"after"}));
  EXPECT_EQ(reading.got(), Lines{"after"});
  ASSERT_TRUE(testing::Eventually([&] {
    const auto read = ReadCheckpoints(path);
    return read && read->size() == 1 && (*read)[0].file == testing::IdentityOf(log);
  }));
}

// The checkpoint keeper runs on after Stop and writes what the publisher reports; the next start
// resumes there, with the lines of each block at their offsets.
TEST_P(TailFilesTest, PublishedOffsetsCarryOverToTheNextStart) {
  const std::string log = dir_.Write("access.log", "");
  const std::string state = dir_.File("state");
  {
    TailRun run({log}, poll(), 1000, state);
    Reading reading(run);
    ASSERT_TRUE(run.infos.WaitForCount(1));
    reading.sync(log);
    testing::Append(log, "1\n2\n3\n");
    ASSERT_TRUE(reading.waitFor({"1", "2", "3"}));
    // The publisher's report: published up to the end of "2".
    data::FilePosition upTo;
    for (const auto& block : reading.lines.Items()) {
      std::size_t at = 0;
      std::string_view line;
      while (NextLineOfBlock(block.lines, at, line)) {
        if (line == "2") upTo = {block.start.file, block.start.offset + at};
      }
    }
    EXPECT_EQ(upTo.file, testing::IdentityOf(log).Number());
    run.tail.Stop();
    run.channels.Published.Send(std::vector<data::FilePosition>{upTo});
    run.channels.Published.Close();
    ASSERT_TRUE(testing::Eventually([&] {
      const auto read = ReadCheckpoints(CheckpointFilePath(state));
      return read && read->size() == 1 && (*read)[0].offset == upTo.offset;
    }));
  }
  testing::Append(log, "4\n");
  TailRun run({log}, poll(), 1000, state);
  Reading reading(run);
  ASSERT_TRUE(reading.waitFor({"3", "4"}));
  EXPECT_EQ(reading.got(), (Lines{"3", "4"}));
}

INSTANTIATE_TEST_SUITE_P(Detection, TailFilesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Poll" : "Notify"; });

}  // namespace
}  // namespace kiv::processor
