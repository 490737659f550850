#include "processor/follow/checkpoint_keeper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel_drain.h"
#include "eventually.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;
using Notice = CheckpointKeeper::Notice;

const FileIdentity kLog{.device = 1, .inode = 10, .fingerprint = 100};
const FileIdentity kRotated{.device = 1, .inode = 11, .fingerprint = 110};

Checkpoint at(const FileIdentity& file, std::uint64_t offset) {
  return {.file = file, .pattern = "/logs/*.log", .name = "/logs/a.log", .offset = offset};
}

Notice followed(const FileIdentity& file, std::uint64_t offset) {
  return Notice::Followed(at(file, offset));
}

// A keeper on a state file in a temp folder, its errors drained.
struct KeeperRun {
  explicit KeeperRun(std::vector<Checkpoint> start = {})
      : path(CheckpointFilePath(dir.Path().string())),
        keeper(std::make_unique<CheckpointKeeper>(path, std::move(start), channels)) {}

  // The checkpoints in the state file, by offset of the file numbered by identity (-1: none).
  std::int64_t offsetOf(const FileIdentity& file) {
    const auto read = ReadCheckpoints(path);
    if (!read) return -1;
    for (const auto& c : *read) {
      if (c.file == file) return static_cast<std::int64_t>(c.offset);
    }
    return -1;
  }
  bool waitForOffset(const FileIdentity& file, std::int64_t offset) {
    return testing::Eventually([&] { return offsetOf(file) == offset; }, 5s);
  }
  void report(std::vector<data::FilePosition> positions) {
    ASSERT_TRUE(channels.Published.TrySend(std::move(positions)));
  }

  testing::TempDir dir;
  Channels channels;
  testing::Drain<base::Error> errors{channels.ErrorChan};
  std::string path;
  std::unique_ptr<CheckpointKeeper> keeper;
};

// A checkpoint is the furthest offset published; reports of unknown files or behind the
// checkpoint change nothing; what is reported before Published is closed is written, and the
// keeper ends.
TEST(CheckpointKeeperTest, CheckpointsFollowThePublishedOffsets) {
  KeeperRun run;
  run.keeper->Notices().Send(followed(kLog, 100));
  ASSERT_TRUE(run.waitForOffset(kLog, 100));
  run.report({{kLog.Number(), 150}, {12345, 999}});
  ASSERT_TRUE(run.waitForOffset(kLog, 150));
  run.report({{kLog.Number(), 120}});
  run.keeper->Notices().Send(followed(kRotated, 7));
  run.report({{kRotated.Number(), 30}});
  run.channels.Published.Close();
  ASSERT_TRUE(run.waitForOffset(kRotated, 30));
  EXPECT_TRUE(testing::Eventually([&] { return run.keeper->Notices().Closed(); }, 5s));
  EXPECT_EQ(run.offsetOf(kLog), 150);
  EXPECT_EQ(ReadCheckpoints(run.path).value().size(), 2u);
}

// A file let go is kept until it is published up to where reading ended; a checkpoint of the
// last run that discovery found gone is dropped at once.
TEST(CheckpointKeeperTest, LetGoFilesAreForgottenOncePublished) {
  KeeperRun run({at(kRotated, 70), at(kLog, 5)});
  run.keeper->Notices().Send(Notice::LetGo(kLog, 0));
  run.keeper->Notices().Send(Notice::LetGo(kRotated, 90));
  run.report({{kRotated.Number(), 80}});
  ASSERT_TRUE(run.waitForOffset(kRotated, 80));
  EXPECT_EQ(run.offsetOf(kLog), -1);
  run.report({{kRotated.Number(), 90}});
  ASSERT_TRUE(testing::Eventually([&] { return ReadCheckpoints(run.path)->empty(); }, 5s));
}

// Destroyed before Published is closed: what it knows is written at once.
TEST(CheckpointKeeperTest, LastWriteWhenDestroyed) {
  KeeperRun run;
  run.keeper->Notices().Send(followed(kLog, 10));
  ASSERT_TRUE(run.waitForOffset(kLog, 10));
  run.report({{kLog.Number(), 20}});
  const auto before = std::chrono::steady_clock::now();
  run.keeper.reset();
  EXPECT_EQ(run.offsetOf(kLog), 20);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
}

// However often the publisher reports, the file is replaced (a new inode each time) at most
// once a second.
TEST(CheckpointKeeperTest, WritesAtMostOnceASecond) {
  KeeperRun run;
  run.keeper->Notices().Send(followed(kLog, 0));
  ASSERT_TRUE(run.waitForOffset(kLog, 0));
  std::vector<std::chrono::steady_clock::time_point> replaced;
  ino_t inode = 0;
  const auto look = [&] {
    struct stat st {};
    if (::stat(run.path.c_str(), &st) == 0 && st.st_ino != inode) {
      inode = st.st_ino;
      replaced.push_back(std::chrono::steady_clock::now());
    }
  };
  look();
  std::uint64_t offset = 0;
  for (auto end = std::chrono::steady_clock::now() + 3500ms;
       std::chrono::steady_clock::now() < end;) {
    run.channels.Published.TrySend(std::vector<data::FilePosition>{{kLog.Number(), ++offset}});
    for (int i = 0; i < 50; ++i) {
      look();
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_GE(replaced.size(), 3u);
  for (std::size_t i = 1; i < replaced.size(); ++i) {
    // A second apart, less what the looks may have missed of it.
    EXPECT_GE(replaced[i] - replaced[i - 1], 500ms) << "write " << i;
  }
}

// A folder that cannot take the file: reported once, not every second.
TEST(CheckpointKeeperTest, FailedWriteIsReportedOnce) {
  testing::TempDir dir;
  Channels channels;
  testing::Drain<base::Error> errors{channels.ErrorChan};
  const std::string path = dir.File("file/checkpoints");
  dir.Write("file", "a file where the folder should be");
  CheckpointKeeper keeper(path, {}, channels);
  keeper.Notices().Send(followed(kLog, 1));
  ASSERT_TRUE(errors.WaitForCount(1));
  channels.Published.TrySend(std::vector<data::FilePosition>{{kLog.Number(), 2}});
  std::this_thread::sleep_for(2500ms);
  const auto got = errors.Items();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text,
            "state file " + path + " not written: open " + path + ".tmp: not a directory");
}

}  // namespace
}  // namespace kiv::processor
