#include "processor/follow/file_follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/channel.h"
#include "base/metrics.h"
#include "file_append.h"
#include "identity_of.h"
#include "open_count.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;

// The follower's next line, taken as a block of one; nullopt once it has ended.
std::optional<std::string> nextLine(FileFollower& f) {
  std::string out;
  FileFollower::Origin origin;
  while (f.NextBlock(out, 1, origin)) {
    if (out.empty()) continue;  // a skipped line
    out.pop_back();
    return out;
  }
  return std::nullopt;
}

// Takes the follower's lines on a task of its own, as the forwarding task does, into a
// queue that is closed when the follower ends.
class Taker {
 public:
  explicit Taker(FileFollower& f)
      : follower_(f), task_([this] {
          while (auto line = nextLine(follower_)) lines_.Send(std::move(*line));
          lines_.Close();
        }) {}
  ~Taker() { follower_.Stop("test over"); }

  // The next line, waiting at most a few seconds.
  std::optional<std::string> next() {
    std::optional<std::string> line;
    lines_.ReceiveUntil(std::chrono::steady_clock::now() + 10s, line);
    return line;
  }

  base::RecvStatus wait(std::chrono::milliseconds timeout) {
    std::optional<std::string> line;
    return lines_.ReceiveUntil(std::chrono::steady_clock::now() + timeout, line);
  }

 private:
  FileFollower& follower_;
  base::Channel<std::string> lines_{1000};
  std::jthread task_;
};

class FileFollowerTest : public ::testing::TestWithParam<FileFollower::Detection> {
 protected:
  testing::TempDir dir_;
};

TEST_P(FileFollowerTest, StopEndsTheLineStream) {
  const std::string log = dir_.Write("access.log", "");
  auto follower = FileFollower::Start(log, GetParam());
  ASSERT_TRUE(follower.has_value());
  auto& f = **follower;
  Taker taker(f);
  testing::Append(log, "one\n");
  EXPECT_EQ(taker.next(), "one");
  f.Stop("replaced by new file");
  EXPECT_EQ(f.StopReason(), "replaced by new file");
  // The stream ends without any further line.
  EXPECT_EQ(taker.wait(10s), base::RecvStatus::kClosed);
  EXPECT_EQ(nextLine(f), std::nullopt);
}

TEST_P(FileFollowerTest, RemovedFileIsWaitedForAndReadWhole) {
  const std::string log = dir_.Write("access.log", "");
  auto follower = FileFollower::Start(log, GetParam());
  ASSERT_TRUE(follower.has_value());
  Taker taker(**follower);
  testing::Append(log, "one\n");
  EXPECT_EQ(taker.next(), "one");
  ASSERT_EQ(::unlink(log.c_str()), 0);
  // Give the follower time to see the file gone before it comes back.
  EXPECT_EQ(taker.wait(600ms), base::RecvStatus::kTimeout);
  dir_.Write("access.log", "two\nthree\n");
  EXPECT_EQ(taker.next(), "two");
  EXPECT_EQ(taker.next(), "three");
  // Every line counts on the metrics page, under the followed name.
  EXPECT_EQ(base::Metrics::Get().LinesRead(log).Value(), 3u);
}

// A file missing at the start is new once it comes: read from its beginning.
TEST_P(FileFollowerTest, MissingFileIsWaitedForAndReadWhole) {
  const std::string log = dir_.File("access.log");
  auto follower = FileFollower::Start(log, GetParam());
  ASSERT_TRUE(follower.has_value());
  Taker taker(**follower);
  dir_.Write("access.log", "one\ntwo\n");
  EXPECT_EQ(taker.next(), "one");
  EXPECT_EQ(taker.next(), "two");
}

// A block is the lines ready at once, up to the maximum, each with its line feed (a carriage
// return stays in its line), with the file and the offset of its first line; a held-back line
// waits for its line feed; the next block waits for new lines.
TEST_P(FileFollowerTest, BlockTakesTheLinesReadyAtOnce) {
  const std::string log = dir_.Write("access.log", "");
  auto follower = FileFollower::Start(log, GetParam());
  ASSERT_TRUE(follower.has_value());
  auto& f = **follower;
  testing::Append(log, "1\r\n2\n3\n4\n5\nhalf");
  const FileIdentity id = testing::IdentityOf(log);
  std::string got = "before\n";
  FileFollower::Origin origin;
  ASSERT_TRUE(f.NextBlock(got, 3, origin));
  EXPECT_EQ(got, "before\n1\r\n2\n3\n");
  EXPECT_EQ(origin.file, id);
  EXPECT_EQ(origin.offset, 0u);
  got.clear();
  ASSERT_TRUE(f.NextBlock(got, 64, origin));
  EXPECT_EQ(got, "4\n5\n");
  EXPECT_EQ(origin.offset, 7u);
  got.clear();
  std::jthread finisher([&] { testing::Append(log, " done\n"); });
  ASSERT_TRUE(f.NextBlock(got, 64, origin));
  EXPECT_EQ(got, "half done\n");
  EXPECT_EQ(origin.offset, 11u);
  f.Stop("test over");
  EXPECT_FALSE(f.NextBlock(got, 64, origin));
  EXPECT_EQ(got, "half done\n");
}

// A line over the limit is dropped as it is read, told as soon as it is over the limit, and
// the lines after it are handed over, their offsets counting the skipped bytes. The buffers
// never shrink, so their size at the end is the most they ever had.
TEST_P(FileFollowerTest, LineOverTheLimitIsSkipped) {
  const std::string log = dir_.Write("access.log", "");
  auto follower = FileFollower::Start(log, GetParam());
  ASSERT_TRUE(follower.has_value());
  auto& f = **follower;
  const std::string tooLong(3 << 20, 'x');
  testing::Append(log, "before\n" + tooLong);
  std::string got;
  FileFollower::Origin origin;
  ASSERT_TRUE(f.NextBlock(got, 64, origin));
  EXPECT_EQ(got, "before\n");
  EXPECT_EQ(f.Skipped(), 1u);

  testing::Append(log, "\nvalid\n");
  got.clear();
  // The skip may end one wait early, with no line.
  while (got.empty()) ASSERT_TRUE(f.NextBlock(got, 64, origin));
  EXPECT_EQ(got, "valid\n");
  EXPECT_EQ(origin.offset, 7 + tooLong.size() + 1);
  EXPECT_EQ(f.Skipped(), 1u);
  EXPECT_LE(f.BufferSize(), FileFollower::kMaxLine + 1);
}

// A skip within what is ready ends the block before it: the lines of a block follow each other
// in the file, so their offsets are the first one's plus their lengths.
TEST_P(FileFollowerTest, SkipEndsTheBlock) {
  const std::string log = dir_.Write("access.log", "");
  auto follower = FileFollower::Start(log, GetParam(), FileFollower::From::kBeginning);
  ASSERT_TRUE(follower.has_value());
  auto& f = **follower;
  const std::string tooLong(3 << 20, 'x');
  testing::Append(log, "a\n" + tooLong + "\nb\nc\n");
  std::string got;
  FileFollower::Origin origin;
  ASSERT_TRUE(f.NextBlock(got, 64, origin));
  EXPECT_EQ(got, "a\n");
  EXPECT_EQ(origin.offset, 0u);
  got.clear();
  ASSERT_TRUE(f.NextBlock(got, 64, origin));
  EXPECT_EQ(got, "b\nc\n");
  EXPECT_EQ(origin.offset, 2 + tooLong.size() + 1);
  EXPECT_EQ(f.Skipped(), 1u);
}

// Where an earlier run left off: reading starts there, or at the beginning of a file that is
// shorter; Followed tells the file and where reading is before any line came.
TEST_P(FileFollowerTest, StartsAtAnOffset) {
  struct Case {
    const char* name;
    const char* content;
    std::uint64_t at;
    const char* first;
    std::uint64_t from;
  } cases[] = {
      {"at a line's start", "a\nbb\nc\n", 2, "bb", 2},
      {"at the end", "a\nbb\n", 5, "more", 5},
      {"shorter than the offset: from its start", "a\n", 100, "a", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string log = dir.Write("access.log", c.content);
    auto follower = FileFollower::Start(log, GetParam(), FileFollower::From::kOffset, c.at);
    ASSERT_TRUE(follower.has_value());
    auto& f = **follower;
    const auto followed = f.Followed();
    ASSERT_TRUE(followed.has_value());
    EXPECT_EQ(followed->file, testing::IdentityOf(log));
    EXPECT_EQ(followed->offset, c.from);
    testing::Append(log, "more\n");
    EXPECT_EQ(nextLine(f), c.first);
  }
}

// A file cut short is done with: its identity and how far it was read are told once; the
// lines written anew come from offset 0 of the new content.
TEST_P(FileFollowerTest, CutShortFileIsDoneWith) {
  const std::string log = dir_.Write("access.log", "first line\n");
  auto follower = FileFollower::Start(log, GetParam(), FileFollower::From::kBeginning);
  ASSERT_TRUE(follower.has_value());
  auto& f = **follower;
  const FileIdentity before = testing::IdentityOf(log);
  EXPECT_EQ(nextLine(f), "first line");
  EXPECT_TRUE(f.TakeDone().empty());
  ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  testing::Append(log, "new\n");
  std::string got;
  FileFollower::Origin origin;
  while (got.empty()) ASSERT_TRUE(f.NextBlock(got, 64, origin));
  EXPECT_EQ(got, "new\n");
  EXPECT_EQ(origin.file, testing::IdentityOf(log));
  EXPECT_NE(origin.file, before);
  EXPECT_EQ(origin.offset, 0u);
  const auto done = f.TakeDone();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].file, before);
  EXPECT_EQ(done[0].offset, 11u);
  EXPECT_TRUE(f.TakeDone().empty());
}

// Stopped: what had been read is still handed over, nothing more.
TEST_P(FileFollowerTest, StopHandsOverWhatWasRead) {
  const std::string log = dir_.Write("access.log", "");
  auto follower = FileFollower::Start(log, GetParam());
  ASSERT_TRUE(follower.has_value());
  auto& f = **follower;
  testing::Append(log, "1\n2\n3\n");
  EXPECT_EQ(nextLine(f), "1");
  testing::Append(log, "not read yet\n");
  f.Stop("tailing stopped");
  EXPECT_EQ(nextLine(f), "2");
  EXPECT_EQ(nextLine(f), "3");
  EXPECT_EQ(nextLine(f), std::nullopt);
}

// A file moved away is read through the descriptor held on it while its writer goes on, and
// read to its end when the follower stops.
TEST_P(FileFollowerTest, MovedFileIsReadToItsEndAtStop) {
  const std::string log = dir_.Write("access.log", "");
  auto follower = FileFollower::Start(log, GetParam());
  ASSERT_TRUE(follower.has_value());
  auto& f = **follower;
  const int writer = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto write = [writer](std::string_view text) {
    ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  write("a\n");
  EXPECT_EQ(nextLine(f), "a");
  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
  dir_.Write("access.log", "new\n");
  EXPECT_EQ(nextLine(f), "new");
  write("late 1\nlate 2\n");
  f.Stop("tailing stopped");
  EXPECT_EQ(nextLine(f), "late 1");
  EXPECT_EQ(nextLine(f), "late 2");
  EXPECT_EQ(nextLine(f), std::nullopt);
  ::close(writer);
}

// A file moved away is read as long as it grows, and let go once it has been quiet for 5 s.
TEST_P(FileFollowerTest, MovedFileIsLetGoOnceQuiet) {
  const std::string log = dir_.Write("access.log", "");
  const std::string moved = log + ".1";
  auto follower = FileFollower::Start(log, GetParam());
  ASSERT_TRUE(follower.has_value());
  Taker taker(**follower);
  const int writer = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto write = [writer](std::string_view text) {
    ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  write("a\n");
  EXPECT_EQ(taker.next(), "a");
  ASSERT_EQ(std::rename(log.c_str(), moved.c_str()), 0);
  dir_.Write("access.log", "new\n");
  EXPECT_EQ(taker.next(), "new");
  // Written well within the quiet time: still read.
  std::this_thread::sleep_for(3s);
  write("after 3 s\n");
  const auto lastWrite = std::chrono::steady_clock::now();
  EXPECT_EQ(taker.next(), "after 3 s");
  // The writer's descriptor and the follower's.
  EXPECT_EQ(testing::OpenCount(moved), 2);
  const auto deadline = lastWrite + 15s;
  while (testing::OpenCount(moved) > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const auto quiet = std::chrono::steady_clock::now() - lastWrite;
  EXPECT_GE(quiet, FileFollower::kMovedQuiet);
  EXPECT_LT(quiet, FileFollower::kMovedQuiet + 3s);
  ::close(writer);
}

// Released (another file took over): the file is read on while it grows and let go once it
// has been quiet for 5 s; a file that takes the name afterwards is not opened. A follower
// started at the beginning reads what was there.
TEST_P(FileFollowerTest, ReleasedFollowerReadsOnUntilQuiet) {
  const std::string log = dir_.Write("access.log", "first\n");
  auto follower = FileFollower::Start(log, GetParam(), FileFollower::From::kBeginning);
  ASSERT_TRUE(follower.has_value());
  auto& f = **follower;
  Taker taker(f);
  EXPECT_EQ(taker.next(), "first");
  f.Release("replaced by new file");
  testing::Append(log, "after release\n");
  const auto lastWrite = std::chrono::steady_clock::now();
  EXPECT_EQ(taker.next(), "after release");
  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
  dir_.Write("access.log", "not read\n");
  EXPECT_EQ(taker.wait(15s), base::RecvStatus::kClosed);
  const auto quiet = std::chrono::steady_clock::now() - lastWrite;
  EXPECT_GE(quiet, FileFollower::kMovedQuiet);
  EXPECT_LT(quiet, FileFollower::kMovedQuiet + 3s);
  EXPECT_EQ(f.StopReason(), "replaced by new file");
}

// What takes the name over and is not a regular file ends the follower; nothing blocks.
TEST_P(FileFollowerTest, NamedPipeUnderTheNameEndsTheFollower) {
  const std::string log = dir_.Write("access.log", "");
  auto follower = FileFollower::Start(log, GetParam());
  ASSERT_TRUE(follower.has_value());
  Taker taker(**follower);
  testing::Append(log, "one\n");
  EXPECT_EQ(taker.next(), "one");
  ASSERT_EQ(::unlink(log.c_str()), 0);
  ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
  EXPECT_EQ(taker.wait(10s), base::RecvStatus::kClosed);
}

// A name that can no longer be looked up (a symbolic link loop put in the file's place) ends
// the whole process.
TEST_P(FileFollowerTest, UnreadableStatusIsFatal) {
  // The default death-test style forks here, where no other task runs yet.
  const std::string log = dir_.Write("access.log", "");
  const std::string loop = dir_.File("loop");
  EXPECT_EXIT(
      {
        auto follower = FileFollower::Start(log, GetParam());
        if (!follower) std::exit(2);
        Taker taker(**follower);
        testing::Append(log, "one\n");
        if (taker.next() != "one") std::exit(3);
        std::filesystem::create_symlink("access.log", loop);
        std::rename(loop.c_str(), log.c_str());
        std::this_thread::sleep_for(10s);
        std::exit(4);
      },
      ::testing::ExitedWithCode(1),
      "^FATAL -- Failed to stat file " + log + ": stat " + log +
          ": too many levels of symbolic links\n$");
}

INSTANTIATE_TEST_SUITE_P(Detection, FileFollowerTest,
                         ::testing::Values(FileFollower::Detection::kNotify,
                                           FileFollower::Detection::kPoll),
                         [](const auto& info) {
                           return info.param == FileFollower::Detection::kPoll ? "Poll" : "Notify";
                         });

}  // namespace
}  // namespace kiv::processor
