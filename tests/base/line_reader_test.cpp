/*
 * Drives LineReader over real files and checks which lines Next hands out and which result ends
 * them. The options decide whether a carriage return is dropped, whether a last line without a
 * line feed counts, and what an overlong line does. The end of the file is not final: several
 * tests append to the file and go on with the same reader, which must resume where it stopped.
 */
#include "base/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace kiv::base {
namespace {

using ReadResult = LineReader::Result;

// Owns one descriptor and closes it. The reader is given only the number, so the Fd is declared
// first and outlives it; a copy would close the same descriptor twice.
class Fd {
 public:
  // A failed open is not reported here: the -1 goes on to the reader, and the destructor skips it.
  explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Every line up to the first result that is not a line.
std::vector<std::string> readAll(LineReader& reader, ReadResult& last) {
  // Lines are copied into strings because the view owns no bytes and is overwritten by each call.
  // The result that ended the loop goes to the caller through last.
  std::vector<std::string> lines;
  std::string_view line;
  while ((last = reader.Next(line)) == ReadResult::kLine) lines.emplace_back(line);
  return lines;
}

TEST(LineReaderTest, SplitsLines) {
  const LineReader::Options stored{.maxLine = 8, .dropCR = true, .lastLineAtEnd = true};
  // The defaults: no length limit, carriage returns kept, and an unfinished last line held back
  // until its line feed arrives.
  const LineReader::Options follow{};
  const std::string big(200000, 'x');
  // The limit is checked before the carriage return is dropped. "1234567\r" is 8 bytes and passes
  // as a line of 7, while "12345678\r" is 9 bytes and is too long, although 8 would remain.
  struct Case {
    const char* name;
    std::string content;
    LineReader::Options options;
    std::vector<std::string> want;
    ReadResult end;
  } cases[] = {
      {"stored: CR before LF dropped", "a\r\nb\n", stored, {"a", "b"}, ReadResult::kEnd},
      {"stored: last line without LF counts", "a\nb\r", stored, {"a", "b"}, ReadResult::kEnd},
      {"stored: inner CR kept", "a\rb\n", stored, {"a\rb"}, ReadResult::kEnd},
      {"stored: empty lines", "\n\r\n\n", stored, {"", "", ""}, ReadResult::kEnd},
      {"stored: empty file", "", stored, {}, ReadResult::kEnd},
      {"stored: longest line", "12345678\nz", stored, {"12345678", "z"}, ReadResult::kEnd},
      {"stored: CR counts to the length", "1234567\r\n", stored, {"1234567"}, ReadResult::kEnd},
      {"stored: one byte too long", "ok\n123456789\nnext\n", stored, {"ok"}, ReadResult::kTooLong},
      {"stored: too long with CR", "12345678\r\n", stored, {}, ReadResult::kTooLong},
      {"stored: last line too long", "ok\n123456789", stored, {"ok"}, ReadResult::kTooLong},
      {"follow: bytes kept", "a\r\nb\n", follow, {"a\r", "b"}, ReadResult::kEnd},
      {"follow: last line held", "a\nb", follow, {"a"}, ReadResult::kEnd},
      {"follow: no limit", big + "\nz\n", follow, {big, "z"}, ReadResult::kEnd},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    Fd fd(dir.Write("f", c.content));
    LineReader reader(fd.get(), c.options);
    ReadResult last;
    EXPECT_EQ(readAll(reader, last), c.want) << c.name;
    EXPECT_EQ(last, c.end) << c.name;
  }
}

TEST(LineReaderTest, LimitOfStoredLogs) {
  // 65,535 bytes are the most a line may have; one more ends the reading.
  const LineReader::Options options{.maxLine = 65535, .dropCR = true, .lastLineAtEnd = true};
  testing::TempDir dir;
  const std::string longest(65535, 'a');
  // The second copy has no line feed, so the limit is tried on both kinds of line end.
  Fd ok(dir.Write("ok", longest + "\n" + longest));
  LineReader okReader(ok.get(), options);
  ReadResult last;
  EXPECT_EQ(readAll(okReader, last), (std::vector<std::string>{longest, longest}));
  EXPECT_EQ(last, ReadResult::kEnd);

  Fd bad(dir.Write("bad", "first\n" + longest + "b\nlast\n"));
  LineReader badReader(bad.get(), options);
  EXPECT_EQ(readAll(badReader, last), std::vector<std::string>{"first"});
  EXPECT_EQ(last, ReadResult::kTooLong);
  std::string_view line;
  // Without skipTooLong the result sticks: a further call repeats it, and "last" is never
  // delivered.
  EXPECT_EQ(badReader.Next(line), ReadResult::kTooLong);
}

// With skipTooLong, a line over the limit is reported once and dropped up to its line feed;
// the buffer stays within the limit, and every byte counts as consumed.
TEST(LineReaderTest, SkipsLinesOverTheLimit) {
  struct Case {
    const char* name;
    std::size_t maxLine;
    std::string content;
    std::vector<std::string> want;
    int skipped;
  } cases[] = {
      {"longest line kept", 8, "12345678\nz\n", {"12345678", "z"}, 0},
      {"one byte over", 8, "ok\n123456789\nnext\n", {"ok", "next"}, 1},
      {"two in a row", 8, "123456789\n1234567890\nz\n", {"z"}, 2},
      {"empty lines around", 8, "\n123456789\n\n", {"", ""}, 1},
      {"far longer than a block", 100000, std::string(300000, 'x') + "\nnext\n", {"next"}, 1},
      {"last line over the limit, held", 8, "ok\n1234567890", {"ok"}, 1},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    Fd fd(dir.Write("f", c.content));
    // lastLineAtEnd stays off, so an unfinished line is either held or, once over the limit,
    // reported.
    LineReader reader(fd.get(), {.maxLine = c.maxLine, .skipTooLong = true});
    std::vector<std::string> lines;
    int skipped = 0;
    std::string_view line;
    // Unlike readAll, this loop goes on after kTooLong, since the reader is expected to recover at
    // the next line.
    for (;;) {
      const ReadResult r = reader.Next(line);
      if (r == ReadResult::kLine) {
        lines.emplace_back(line);
      } else if (r == ReadResult::kTooLong) {
        ++skipped;
      } else {
        EXPECT_EQ(r, ReadResult::kEnd) << c.name;
        break;
      }
    }
    EXPECT_EQ(lines, c.want) << c.name;
    EXPECT_EQ(skipped, c.skipped) << c.name;
    // Line feeds and dropped bytes count too: "ok\n123456789\nnext\n" gives 3 + 10 + 5 = 18,
    // though only "ok" and "next" were delivered.
    EXPECT_EQ(reader.Consumed(), c.content.size()) << c.name;
    // One byte above maxLine leaves room for the line feed after a longest line. For limits below
    // a block, the block size is the bound.
    EXPECT_LE(reader.Capacity(), std::max(LineReader::kBlockSize, c.maxLine + 1)) << c.name;
  }
}

// A line that goes over the limit before its line feed is written is reported at once, and
// the rest of it is dropped as it arrives.
TEST(LineReaderTest, SkippedLineEndsInALaterWrite) {
  testing::TempDir dir;
  const std::string path = dir.Write("f", "ok\n1234567890");
  Fd fd(path);
  LineReader reader(fd.get(), {.maxLine = 8, .skipTooLong = true});
  std::string_view line;
  ASSERT_EQ(reader.Next(line), ReadResult::kLine);
  EXPECT_EQ(line, "ok");
  // Ten bytes are already over the limit of 8, so the report does not wait for the line feed.
  EXPECT_EQ(reader.Next(line), ReadResult::kTooLong);
  EXPECT_EQ(reader.Next(line), ReadResult::kEnd);

  // A second descriptor in append mode leaves the reader's own file offset alone.
  const int w = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "more", 4), 4);
  // "more" still belongs to the reported line, so it is dropped without a second kTooLong.
  EXPECT_EQ(reader.Next(line), ReadResult::kEnd);
  // The first line feed ends the dropped line; only what follows it is a line again.
  ASSERT_EQ(::write(w, "\nnext\n", 6), 6);
  ::close(w);
  ASSERT_EQ(reader.Next(line), ReadResult::kLine);
  EXPECT_EQ(line, "next");
  EXPECT_EQ(reader.Next(line), ReadResult::kEnd);
}

TEST(LineReaderTest, HeldLineCompletedAfterAppend) {
  testing::TempDir dir;
  const std::string path = dir.Write("f", "one\ntw");
  Fd fd(path);
  LineReader reader(fd.get(), {});
  ReadResult last;
  EXPECT_EQ(readAll(reader, last), std::vector<std::string>{"one"});
  EXPECT_EQ(last, ReadResult::kEnd);
  // "tw" has been read but not handed out. Pending tells this apart from an end with nothing left
  // over.
  EXPECT_TRUE(reader.Pending());

  const int w = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(w, 0);
  // Completes "tw" to "two\r" and starts another unfinished line, so one write both releases a
  // held line and leaves a new one.
  ASSERT_EQ(::write(w, "o\r\nthree", 8), 8);
  EXPECT_EQ(readAll(reader, last), std::vector<std::string>{"two\r"});
  ASSERT_EQ(::write(w, "\n", 1), 1);
  ::close(w);
  EXPECT_EQ(readAll(reader, last), std::vector<std::string>{"three"});
  EXPECT_EQ(last, ReadResult::kEnd);
  EXPECT_FALSE(reader.Pending());
}

TEST(LineReaderTest, ReadErrorIsReported) {
  testing::TempDir dir;
  Fd fd(dir.Path().string());  // a directory opens, but does not read
  // lastLineAtEnd is on to show that a failed read is not taken for the end of the file.
  LineReader reader(fd.get(), {.maxLine = 0, .dropCR = true, .lastLineAtEnd = true});
  std::string_view line;
  EXPECT_EQ(reader.Next(line), ReadResult::kError);
  EXPECT_EQ(reader.Errno(), EISDIR);
  EXPECT_FALSE(reader.Pending());
}

}  // namespace
}  // namespace kiv::base
