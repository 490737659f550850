// Detection of a message's framing and format, datagram trimming, and stream framing.

#include "processor/receivers/syslog/syslog_framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kiv::processor {
namespace {

using namespace std::string_literals;

// The text before the first space decides: only digits mean octet counting, a bracketed priority
// followed by a one-digit version means RFC 5424, and whatever else the table holds falls back to
// RFC 3164. So "<34>12" is not taken as version 12, and a text without a space or starting with
// one also falls back.
TEST(SyslogFramingTest, DetectsFramingByTheFirstSpace) {
  struct Case {
    const char* name;
    std::string input;
    SyslogFraming expected;
  };
  const Case cases[] = {
      {"rfc5424", "<34>1 2003-10-11T22:14:15.003Z host su - ID47 - msg", SyslogFraming::kRfc5424},
      {"month after pri", "<34>Oct 11 22:14:15 host su: msg", SyslogFraming::kRfc3164},
      {"octet count", "57 <34>1 - - - - - -", SyslogFraming::kOctetCounted},
      {"no space", "<34>1", SyslogFraming::kRfc3164},
      {"space first", " <34>1 - - - - - -", SyslogFraming::kRfc3164},
      {"digits then letters", "12a <34>1 -", SyslogFraming::kRfc3164},
      {"two digit version", "<34>12 - - -", SyslogFraming::kRfc3164},
      {"letter version", "<34>x - - -", SyslogFraming::kRfc3164},
      {"no angle bracket", "34>1 - - -", SyslogFraming::kRfc3164},
      {"close after space", "<34 >1 -", SyslogFraming::kRfc3164},
      {"plain text", "hello world", SyslogFraming::kRfc3164},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectSyslogFraming(c.input), c.expected) << c.name;
  }
}

TEST(SyslogFramingTest, DatagramYieldsItsFirstLineOrCountedBytes) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> expected;
  };
  // Trailing bytes below 32 are trimmed while blanks stay. A count wins over line ends: "3 a\nbc"
  // gives the three bytes "a\nb". A count larger than the datagram takes what is there, so "20
  // short\n" gives "short". The s suffix keeps embedded NUL bytes, at which a plain literal would
  // end.
  const Case cases[] = {
      {"line end", "<34>1 - - - - - - m\n", "<34>1 - - - - - - m"},
      {"nul padding", "<34>1 - - - - - - m\0\0\0\0"s, "<34>1 - - - - - - m"},
      {"two lines", "first line\nsecond line\n", "first line"},
      {"crlf lines", "first\r\nsecond", "first"},
      {"only control bytes", "\r\n\0\x1f"s, std::nullopt},
      {"empty", "", std::nullopt},
      {"octet counted", "5 hello world", "hello"},
      {"count beyond end", "20 short\n", "short"},
      {"counted keeps inner line end", "3 a\nbc", "a\nb"},
      {"blank kept at start", " x\n", " x"},
      {"byte 32 kept at end", "x  ", "x  "},
  };
  for (const Case& c : cases) {
    const auto got = DatagramMessage(c.input);
    // Stops the test on a mismatch, so below both optionals are either set or empty.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.name;
    }
  }
}

TEST(SyslogFramingTest, StreamIsSplitPerMessage) {
  // Both inputs are exactly 65536 bytes with their framing: 6 bytes of "65530 " plus 65530, and
  // 65535 plus the line end. The over-limit case announces 65531, one byte more.
  const std::string atLimit = "65530 " + std::string(65530, 'a');
  const std::string longLine = std::string(65535, 'b') + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> frames;
    SyslogStreamFramer::Status status;
    std::string remainder;
  };
  // A count over the limit is refused as soon as it is read, with just one byte of the frame
  // present, and a count too big for 64 bits is refused too. A line without an end fails once its
  // reads add up past the limit, here 40000 + 30000 bytes. Frames completed before the failure are
  // still delivered.
  const Case cases[] = {
      {"lines", {"a\nb\n"}, {"a", "b"}, SyslogStreamFramer::Status::kOk, ""},
      {"crlf lines", {"a\r\nb\r\n"}, {"a", "b"}, SyslogStreamFramer::Status::kOk, ""},
      {"empty lines skipped", {"\n\r\na\n\n"}, {"a"}, SyslogStreamFramer::Status::kOk, ""},
      {"counted frames in one read",
       {"3 abc4 defg"},
       {"abc", "defg"},
       SyslogStreamFramer::Status::kOk,
       ""},
      {"counted frame split across reads",
       {"1", "0 0123", "45", "6789"},
       {"0123456789"},
       SyslogStreamFramer::Status::kOk,
       ""},
      {"framing decided per message",
       {"3 abc<13>x\n5 hello\nline\n"},
       {"abc", "<13>x", "hello", "line"},
       SyslogStreamFramer::Status::kOk,
       ""},
      {"digits without space are a line",
       {"123abc x\n"},
       {"123abc x"},
       SyslogStreamFramer::Status::kOk,
       ""},
      {"counted frame keeps its line ends",
       {"4 a\nb\n"},
       {"a\nb"},
       SyslogStreamFramer::Status::kOk,
       ""},
      {"unfinished line", {"a\nbc"}, {"a"}, SyslogStreamFramer::Status::kOk, "bc"},
      {"unfinished counted frame", {"9 abc"}, {}, SyslogStreamFramer::Status::kOk, ""},
      {"counted frame at the limit",
       {atLimit},
       {std::string(65530, 'a')},
       SyslogStreamFramer::Status::kOk,
       ""},
      {"line at the limit",
       {longLine},
       {std::string(65535, 'b')},
       SyslogStreamFramer::Status::kOk,
       ""},
      {"counted frame over the limit",
       {"3 abc65531 x"},
       {"abc"},
       SyslogStreamFramer::Status::kTooLong,
       ""},
      {"line over the limit",
       {"a\n", std::string(40000, 'c'), std::string(30000, 'c')},
       {"a"},
       SyslogStreamFramer::Status::kTooLong,
       ""},
      {"huge count", {"99999999999999999999 x"}, {}, SyslogStreamFramer::Status::kTooLong, ""},
  };
  for (const Case& c : cases) {
    // One framer serves all reads of a case, since it has to carry an unfinished frame from one
    // read to the next.
    SyslogStreamFramer framer;
    std::vector<std::string> frames;
    auto status = SyslogStreamFramer::Status::kOk;
    for (const std::string& read : c.reads) {
      status = framer.Feed(read, [&](std::string_view f) { frames.emplace_back(f); });
      // Stops at the first failure, so that a later read cannot overwrite the status being
      // checked.
      if (status != SyslogStreamFramer::Status::kOk) break;
    }
    EXPECT_EQ(frames, c.frames) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    if (status == SyslogStreamFramer::Status::kOk) {
      EXPECT_EQ(framer.Remainder(), c.remainder) << c.name;
    }
  }
}

// However a stream is cut into reads, it gives the same frames, and the frames of a read can be
// kept as views until the next read: the connection hands them on together.
TEST(SyslogFramingTest, FramesDoNotDependOnWhereReadsEnd) {
  // Mixes both framings: a counted frame directly followed by a line, a CRLF, a counted frame with
  // an inner line end whose 12 bytes include the trailing one, and a last counted frame that needs
  // no line end to be complete.
  const std::string stream =
      "3 abc<13>1 - - - - - - x\r\n12 <14>1 a\nb c\n10 0123456789line\n" + std::string("7 lastone");
  const std::vector<std::string> whole = {
      "abc", "<13>1 - - - - - - x", "<14>1 a\nb c", "0123456789", "line", "lastone"};
  // Tries every pair of cut positions, equal ones and the two ends included, so empty reads occur
  // as well. The 68 bytes give 69 * 70 / 2 = 2415 pairs; with first = 27, for example, the first
  // read ends between the digits of the count 12.
  for (std::size_t first = 0; first <= stream.size(); ++first) {
    for (std::size_t second = first; second <= stream.size(); ++second) {
      SyslogStreamFramer framer;
      std::vector<std::string> frames;
      for (const std::string_view read : {std::string_view(stream).substr(0, first),
                                          std::string_view(stream).substr(first, second - first),
                                          std::string_view(stream).substr(second)}) {
        std::vector<std::string_view> views;
        ASSERT_EQ(framer.Feed(read, [&](std::string_view f) { views.push_back(f); }),
                  SyslogStreamFramer::Status::kOk);
        // The views are copied only after Feed has returned, which checks that all frames of a
        // read are valid together. The copy has to stay ahead of the next Feed, since the views
        // last no longer than that.
        frames.insert(frames.end(), views.begin(), views.end());
      }
      EXPECT_EQ(frames, whole) << "reads end at " << first << " and " << second;
    }
  }
}

}  // namespace
}  // namespace kiv::processor
