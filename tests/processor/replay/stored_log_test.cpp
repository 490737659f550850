/*
 * Writes small and large logs to a temporary directory and reads them back through StoredLog,
 * comparing the lines and the final error text. Each test goes through readAll, which opens the
 * path and asks for lines until the log ends or fails. The tests pin how lines are split, that the
 * .gz name and not the content decides on decompression, that gzip members join into one stream,
 * and how long a line may be. With damaged data, the lines before the damage must still arrive
 * ahead of the failure.
 */
#include "processor/replay/stored_log.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "gzip_text.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

// Both members can be filled at once: lines read before a failure are kept beside it.
struct Read {
  std::vector<std::string> lines;
  std::optional<std::string> error;  // the failure that ended reading, or of opening
};

// Next has three outcomes: a failure, an empty optional at the end of the log, or a line. A
// failure to open gives an error and no lines.
Read readAll(const std::string& path) {
  Read out;
  auto log = StoredLog::Open(path);
  if (!log) {
    out.error = log.error().text;
    return out;
  }
  for (;;) {
    auto line = (*log)->Next();
    if (!line) {
      out.error = line.error().text;
      // The failure stays.
      EXPECT_EQ((*log)->Next().error().text, *out.error);
      return out;
    }
    // Only the empty optional means the end. An empty line is a value with no characters, so a
    // blank line in mid-file does not stop the loop.
    if (!*line) return out;
    out.lines.emplace_back(**line);
  }
}

// The number in each line makes a lost, repeated or reordered line visible.
std::string numberedLines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "line " + std::to_string(i) + " of the stored log\n";
  return text;
}

TEST(StoredLogTest, LinesAndFailures) {
  // The limit of 65536 bytes counts the line end. 65535 characters and "\n" just fit, as do 65534
  // and "\r\n", while 65536 characters fail even when the file ends right after them.
  const std::string longLine(65536, 'x');
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    std::vector<std::string> lines;
    std::optional<std::string> error;  // after "read <path>: "
  } cases[] = {
      {"plain", "a.log", "a\nb\r\n\nc", {"a", "b", "", "c"}, std::nullopt},
      {"empty plain file", "a.log", "", {}, std::nullopt},
      {"one member", "a.log.gz", testing::GzipText("a\r\nb\n"), {"a", "b"}, std::nullopt},
      {"members read as one stream",
       "a.gz",
       testing::GzipText("a\nb") + testing::GzipText("c\n") + testing::GzipText("") +
           testing::GzipText("d"),
       {"a", "bc", "d"},
       std::nullopt},
      {"gz name on a plain file", "a.gz", "a\nb\n", {}, "gzip: invalid header"},
      {"empty gz file", "a.gz", "", {}, "gzip: invalid header"},
      {"something else after a member",
       "a.gz",
       testing::GzipText("a\nb\n") + "not gzip",
       {"a", "b"},
       "gzip: incorrect header check"},
      {"longest line",
       "a.log",
       longLine.substr(1) + "\nz\n",
       {longLine.substr(1), "z"},
       std::nullopt},
      {"longest line with carriage return",
       "a.log",
       longLine.substr(2) + "\r\n",
       {longLine.substr(2)},
       std::nullopt},
      {"over-long line",
       "a.log",
       "short\n" + longLine + "\nafter\n",
       {"short"},
       "line 2 is longer than 65536 bytes"},
      {"over-long last line",
       "a.log",
       "short\n" + longLine,
       {"short"},
       "line 2 is longer than 65536 bytes"},
      {"over-long compressed line",
       "a.gz",
       testing::GzipText("short\n" + longLine + "\nafter\n"),
       {"short"},
       "line 2 is longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Write(c.file, c.content);
    const Read got = readAll(path);
    EXPECT_EQ(got.lines, c.lines);
    if (c.error) {
      // The whole text is compared, path included, so a change in the wording of an error shows
      // here.
      EXPECT_EQ(got.error, "read " + path + ": " + *c.error);
    } else {
      EXPECT_EQ(got.error, std::nullopt);
    }
  }
}

TEST(StoredLogTest, CompressedFileWithoutTheNameReadsAsItIs) {
  testing::TempDir dir;
  const std::string compressed = testing::GzipText(numberedLines(50));
  const Read got = readAll(dir.Write("a.log", compressed));
  EXPECT_EQ(got.error, std::nullopt);
  ASSERT_FALSE(got.lines.empty());
  // These are the two bytes that mark a gzip file and the method byte for deflate, so the data
  // came through undecoded.
  EXPECT_EQ(got.lines[0].substr(0, 3), "\x1f\x8b\x08");
  // Each line counts one more byte for its line end. If the last line has none, the sum is one
  // above the file size, hence the comparison with at least.
  std::size_t bytes = 0;
  for (const auto& l : got.lines) bytes += l.size() + 1;
  EXPECT_GE(bytes, compressed.size());
}

// Damaged compressed data: the lines before the damage arrive, whole and in order, then the
// failure; nothing hangs.
TEST(StoredLogTest, DamagedCompressedData) {
  const std::string text = numberedLines(200000);
  const std::string compressed = testing::GzipText(text);
  std::string corrupt = compressed;
  // Flipping bits with a mask that is not zero changes each of the 64 bytes, whatever it held.
  for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i) corrupt[i] ^= 0x55;
  // A gzip member ends with an 8-byte trailer holding a checksum and a length. Cutting 3 bytes
  // leaves the compressed text whole, yet the log must still end in a failure because the trailer
  // cannot be checked.
  struct Case {
    std::string name;
    std::string content;
    std::string errorPrefix;  // after "read <path>: "
    // Whether every line read is a line of the text: bytes that decode wrongly before the
    // damage shows may reach the reader.
    bool onlyGoodLines;
  } cases[] = {
      {"truncated in the middle", compressed.substr(0, compressed.size() / 2), "unexpected EOF",
       true},
      {"truncated in the trailer", compressed.substr(0, compressed.size() - 3), "unexpected EOF",
       true},
      {"corrupt in the middle", corrupt, "gzip: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Write("a.log.gz", c.content);
    const Read got = readAll(path);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->rfind("read " + path + ": " + c.errorPrefix, 0), 0u) << *got.error;
    EXPECT_LE(got.lines.size(), 200000u);
    // The loop below reads up to index 999 even for the corrupt file, so there must be at least
    // that many lines.
    ASSERT_GT(got.lines.size(), 1000u);
    // In the corrupt file only the first 1000 lines are compared; they lie far ahead of the damage
    // in the middle.
    for (std::size_t i = 0; i < (c.onlyGoodLines ? got.lines.size() : 1000u); ++i) {
      ASSERT_EQ(got.lines[i], "line " + std::to_string(i) + " of the stored log");
    }
  }
}

// Members appended by the gzip program itself, one per run.
TEST(StoredLogTest, MembersWrittenByGzip) {
  testing::TempDir dir;
  const std::string path = dir.File("access.log.gz");
  testing::ProcessSpec proc;
  // The first run creates the file and the second appends to it, with another compression level.
  // The path stands unquoted in the shell command, so it must hold no blanks or shell characters.
  proc.argv = {"/bin/sh", "-c",
               "printf 'a\\nb\\n' | gzip -c >" + path + " && printf 'c\\n' | gzip -9 -c >>" + path};
  const auto result = testing::Run(proc);
  ASSERT_EQ(result.status, 0) << result.err;
  const Read got = readAll(path);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(got.error, std::nullopt);
}

TEST(StoredLogTest, MissingFile) {
  testing::TempDir dir;
  const std::string path = dir.File("missing.gz");
  // A failure to open begins with "open", unlike the later ones, which begin with "read".
  EXPECT_EQ(readAll(path).error, "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace kiv::processor
