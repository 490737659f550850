#include "processor/tail/file_follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/channel.h"
#include "file_append.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;

// Takes the follower's lines on a task of its own, as the forwarding task does, into a
// queue that is closed when the follower ends.
class Taker {
 public:
  explicit Taker(FileFollower& f)
      : follower_(f), task_([this] {
          while (auto line = follower_.Next()) lines_.Send(std::move(*line));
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
  EXPECT_EQ(f.Next(), std::nullopt);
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
