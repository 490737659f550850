/*
 * Checks the state file's round trip and failure texts on real files in a temp folder. Most tests
 * pass a path to WriteCheckpoints or place raw content there, then call ReadCheckpoints and
 * compare the list or the error text. Both calls return either a result or an error, so
 * has_value() is checked before the value or the error is used.
 */
#include "processor/follow/checkpoint_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace kiv::processor {
namespace {

// Names are taken as they are: blanks, line feeds, bytes that are not UTF-8, a length prefix
// lookalike.
TEST(CheckpointFileTest, WrittenCheckpointsReadBackWhole) {
  testing::TempDir dir;
  const std::string path = CheckpointFilePath(dir.Path().string());
  const std::vector<Checkpoint> checkpoints = {
      {.file = {.device = 2049, .inode = 131074, .fingerprint = 0x9f86d081884c7d65},
       .pattern = "/var/log/nginx/*.log",
       .name = "/var/log/nginx/access.log",
       .offset = 1234567},
      {.file = {.device = 1, .inode = 2, .fingerprint = 0},
       .pattern = "/logs/a b,\n3:x",
       .name = std::string("/logs/\xff\xfe name\n"),
       .offset = 0},
  };
  ASSERT_TRUE(WriteCheckpoints(path, checkpoints));
  const auto read = ReadCheckpoints(path);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(*read, checkpoints);
  EXPECT_TRUE(testing::ReadFile(path).starts_with(
      "kiv checkpoints 1\n"
      "2049 131074 9f86d081884c7d65 1234567 20:/var/log/nginx/*.log "
      "25:/var/log/nginx/access.log\n"));
}

// A write replaces the file by renaming a complete one over it: a reader sees the old file or
// the new one, never a part, and nothing is left beside it.
TEST(CheckpointFileTest, WriteReplacesTheFileWhole) {
  testing::TempDir dir;
  const std::string path = CheckpointFilePath(dir.Path().string());
  Checkpoint c{.file = {.device = 1, .inode = 2, .fingerprint = 3},
               .pattern = "p",
               .name = "n",
               .offset = 10};
  ASSERT_TRUE(WriteCheckpoints(path, {c}));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  c.offset = 20;
  ASSERT_TRUE(WriteCheckpoints(path, {c}));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Rewriting in place would keep the inode; a renamed file brings its own.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadCheckpoints(path).value(), std::vector<Checkpoint>{c});
  // One entry means that the temporary file is gone too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

// A missing file is a success with an empty list, not an error.
TEST(CheckpointFileTest, MissingFileHoldsNoCheckpoints) {
  testing::TempDir dir;
  const auto read = ReadCheckpoints(dir.File("checkpoints"));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
}

// One bad record fails the whole read, even after a good one. Records are counted from 1 after the
// header, so the second record lacking its offset is "checkpoint 2". In the cut-off case the
// length promises 9 bytes but only the 7 of "/var/lo" follow.
TEST(CheckpointFileTest, FaultsAreNamed) {
  const std::string kShape = "not \"device inode fingerprint offset pattern name\"";
  struct Case {
    const char* name;
    std::string content;
    std::string fault;
  } cases[] = {
      {"another file", "{\"files\": []}\n", "line 1: not a checkpoint file of kiv"},
      {"empty", "", "line 1: not a checkpoint file of kiv"},
      {"cut off in a name", "kiv checkpoints 1\n1 2 3 4 1:p 9:/var/lo", "checkpoint 1: " + kShape},
      {"no offset", "kiv checkpoints 1\n1 2 3 4 1:p 1:n\n1 2 3 1:p 1:n\n",
       "checkpoint 2: " + kShape},
      {"no line feed at the end", "kiv checkpoints 1\n1 2 3 4 1:p 1:n", "checkpoint 1: " + kShape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Write("checkpoints", c.content);
    const auto read = ReadCheckpoints(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text, "state file " + path + " ignored: " + c.fault);
  }
  // A directory at the path fails in reading, not parsing, so the fault carries the system's
  // reason.
  testing::TempDir dir;
  std::filesystem::create_directory(dir.File("checkpoints"));
  const auto read = ReadCheckpoints(dir.File("checkpoints"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text, "state file " + dir.File("checkpoints") + " ignored: read " +
                                   dir.File("checkpoints") + ": is a directory");
}

// The missing parent folder is not created, and the error names the .tmp file because that is what
// gets opened.
TEST(CheckpointFileTest, UnwritableFolderIsNamed) {
  testing::TempDir dir;
  const std::string path = dir.File("missing/checkpoints");
  const auto written = WriteCheckpoints(path, {});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, "state file " + path + " not written: open " + path +
                                      ".tmp: no such file or directory");
}

}  // namespace
}  // namespace kiv::processor
