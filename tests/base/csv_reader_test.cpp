/*
 * Checks a CSV reader for records and error texts, with a chosen separator and quoted fields that
 * may span lines. Most cases are a table of inputs, run through readAll, which turns everything
 * the reader returns into one list, so records and errors are compared in the order they appear.
 * The later tests replace the input stream with a callback, to cut the data at awkward places or
 * to fail midway. The last one checks the line number kept for each record. A rejected record does
 * not end the reading: the next one is read as usual.
 */
#include "base/csv_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kiv::base {
namespace {

// One result of Read: a record, or the text of the error that rejected one.
struct Result {
  std::vector<std::string> fields;
  std::string error;
  // Lets the tests compare whole lists of results in one EXPECT_EQ.
  bool operator==(const Result&) const = default;
};

Result rec(std::vector<std::string> fields) { return {std::move(fields), {}}; }
Result err(std::string text) { return {{}, std::move(text)}; }

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The angle
// brackets keep empty fields and blanks visible: the fields a and an empty one print as [<a><>].
void PrintTo(const Result& r, std::ostream* os) {
  if (!r.error.empty()) {
    *os << "error{" << r.error << "}";
    return;
  }
  *os << "[";
  for (const auto& f : r.fields) *os << "<" << f << ">";
  *os << "]";
}

// Reads to the end, collecting records and errors.
std::vector<Result> readAll(CsvReader& reader) {
  std::vector<Result> out;
  std::vector<std::string> fields;
  // The bound turns a reader that never reports its end into a test failure instead of an endless
  // loop.
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = reader.Read(fields);
    // Read has three outcomes: an error, true for a record, and false for the end. Only the last
    // one ends the loop.
    if (!r) {
      // After an error the caller must not find fields of the rejected record, or of the one
      // before it.
      EXPECT_TRUE(fields.empty());
      out.push_back(err(r.error().text));
    } else if (*r) {
      out.push_back(rec(fields));
    } else {
      // The end stays the end.
      EXPECT_EQ(reader.Read(fields), false);
      return out;
    }
  }
  ADD_FAILURE() << "reader did not end";
  return out;
}

std::vector<Result> readAll(const std::string& input, char separator) {
  std::istringstream in(input);
  CsvReader reader(in, separator);
  return readAll(reader);
}

// The ends of the two quote messages. The part before them gives line and column, both counted
// from 1: in c d"e the quote is column 4. If the record began on an earlier line, that line is
// named first.
constexpr const char* kBare = "bare \" in non-quoted-field";
// Covers both a closing quote followed by other text, where the column is that of the quote, and a
// field still open at the end of input, where it is one past the last character: column 5 for "abc
// without its closing quote.
constexpr const char* kQuote = "extraneous or missing \" in quoted-field";

struct Case {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  std::string input;
  char separator;
  std::vector<Result> expected;
};

class CsvReaderTest : public ::testing::TestWithParam<Case> {};

TEST_P(CsvReaderTest, RecordsAndErrors) {
  const auto& c = GetParam();
  EXPECT_EQ(readAll(c.input, c.separator), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Csv, CsvReaderTest,
    ::testing::Values(
        Case{"Empty", "", ' ', {}}, Case{"OnlyEmptyLines", "\n\r\n\n", ' ', {}},
        Case{"Simple",
             "1.2.3.4 /a\n5.6.7.8 /b?c=d\n",
             ' ',
             {rec({"1.2.3.4", "/a"}), rec({"5.6.7.8", "/b?c=d"})}},
        Case{"NoFinalNewline", "a b", ' ', {rec({"a", "b"})}},
        Case{"CarriageReturnAtEnd", "a b\r", ' ', {rec({"a", "b"})}},
        Case{"CRLF", "a b\r\nc d\r\n", ' ', {rec({"a", "b"}), rec({"c", "d"})}},
        Case{"EmptyLinesSkipped", "\na b\n\n\r\nc d\n\n", ' ', {rec({"a", "b"}), rec({"c", "d"})}},
        Case{"LoneCarriageReturnIsData", "a\rb c\n", ' ', {rec({"a\rb", "c"})}},
        Case{"QuotedSpace", "1.2.3.4 \"/a b\"\n", ' ', {rec({"1.2.3.4", "/a b"})}},
        Case{"DoubledQuote", "x \"/a\"\"b\"\"\"\n", ' ', {rec({"x", "/a\"b\""})}},
        Case{"QuotedEmpty", "\"\" b\n", ' ', {rec({"", "b"})}},
        Case{"QuotedAcrossLines", "x \"a\nb\"\ny z\n", ' ', {rec({"x", "a\nb"}), rec({"y", "z"})}},
        Case{"QuotedCRLFInside", "x \"a\r\nb\"\r\n", ' ', {rec({"x", "a\nb"})}},
        Case{"TrailingSeparator", "a b \n", ' ', {rec({"a", "b", ""})}},
        Case{"LeadingSpacesKept", " a, b\n", ',', {rec({" a", " b"})}},
        Case{"Comma", "a,\"b,c\",d\n", ',', {rec({"a", "b,c", "d"})}},
        Case{"TwoSpacesMakeThreeFields",
             "a b\nc  d\ne f\n",
             ' ',
             {rec({"a", "b"}), err("record on line 2: wrong number of fields"), rec({"e", "f"})}},
        Case{"FirstRecordFixesCount",
             "a b c\nd e\nf g h\n",
             ' ',
             {rec({"a", "b", "c"}), err("record on line 2: wrong number of fields"),
              rec({"f", "g", "h"})}},
        Case{"CountErrorNamesFirstLine",
             "a b\n\"c\nd\" e f\n",
             ' ',
             {rec({"a", "b"}), err("record on line 2: wrong number of fields")}},
        Case{"BareQuote",
             "a b\nc d\"e\nf g\n",
             ' ',
             {rec({"a", "b"}), err(std::string("parse error on line 2, column 4: ") + kBare),
              rec({"f", "g"})}},
        // The quote check looks at the line a record starts on; a bare quote on a later line of
        // the same record is still found.
        Case{"BareQuoteAfterMultiLineField",
             "\"a\nb\" c\"d\n",
             ' ',
             {err(std::string("record on line 1; parse error on line 2, column 5: ") + kBare)}},
        Case{"BareQuoteFirstField",
             "a\"b c\n",
             ' ',
             {err(std::string("parse error on line 1, column 2: ") + kBare)}},
        Case{"ExtraneousQuote",
             "x \"a\"b c\n",
             ' ',
             {err(std::string("parse error on line 1, column 5: ") + kQuote)}},
        Case{"ExtraneousQuoteOnLaterLine",
             "x \"a\nbc\"d\ne f\n",
             ' ',
             {err(std::string("record on line 1; parse error on line 2, column 3: ") + kQuote),
              rec({"e", "f"})}},
        Case{"UnclosedAtEnd",
             "\"abc",
             ' ',
             {err(std::string("parse error on line 1, column 5: ") + kQuote)}},
        Case{"UnclosedAcrossLines",
             "a b\nc \"d\ne",
             ' ',
             {rec({"a", "b"}),
              err(std::string("record on line 2; parse error on line 3, column 2: ") + kQuote)}},
        // A rejected record does not fix the number of fields; the first good one does.
        Case{"RejectedFirstRecordFixesNothing",
             "a \"b\"c\nd e\nf\n",
             ' ',
             {err(std::string("parse error on line 1, column 5: ") + kQuote), rec({"d", "e"}),
              err("record on line 3: wrong number of fields")}}),
    [](const auto& info) { return info.param.name; });

// Lines longer than a block, and a source that hands out a few bytes at a time so that line
// ends (CRLF too) and quotes fall across refills.
TEST(CsvReaderBlocks, RefillsAtAnyBoundary) {
  std::string input;
  std::vector<Result> expected;
  const std::string longUrl = "/" + std::string(200000, 'u');
  for (int i = 0; i < 300; ++i) {
    const std::string ip = "10.0.0." + std::to_string(i);
    // Checked before the test for multiples of 3, so 57, which fits both, gets the long URL. Six
    // such lines are spread among the 300.
    if (i % 50 == 7) {
      input += ip + " " + longUrl + "\r\n";
      expected.push_back(rec({ip, longUrl}));
    } else if (i % 3 == 0) {
      // The field is quoted and its inner quotes doubled: for i = 3 the input "/q?a=""3"" b" must
      // be read as /q?a="3" b, with the blank kept inside the field.
      input += ip + " \"/q?a=\"\"" + std::to_string(i) + "\"\" b\"\r\n";
      expected.push_back(rec({ip, "/q?a=\"" + std::to_string(i) + "\" b"}));
    } else {
      input += ip + " /p" + std::to_string(i) + "\n";
      expected.push_back(rec({ip, "/p" + std::to_string(i)}));
    }
  }
  // A chunk of 1 splits every CRLF and every doubled quote; the larger ones move the cuts
  // elsewhere. The result must be the same for all.
  for (const std::size_t chunk : {1u, 7u, 4096u, 65536u}) {
    // Starts at 0 for each chunk size, so every reader sees the whole input. The callback holds it
    // by reference, so it has to outlive the reader.
    std::size_t pos = 0;
    CsvReader reader(
        [&](char* buf, std::size_t size) -> std::expected<std::size_t, Error> {
          // Never more than the reader's buffer takes or the input still has. Once the input is
          // used up this gives 0, which the reader takes as the end.
          const std::size_t n = std::min({chunk, size, input.size() - pos});
          input.copy(buf, n, pos);
          pos += n;
          return n;
        },
        ' ');
    EXPECT_EQ(readAll(reader), expected) << "chunk " << chunk;
  }
}

TEST(CsvReaderSource, ErrorIsReportedOnceThenEnd) {
  bool served = false;
  CsvReader reader(
      [&](char* buf, std::size_t) -> std::expected<std::size_t, Error> {
        // The source would fail again on each further call, but the reader must report the failure
        // once and then the end. The record read before it is still delivered.
        if (served) return Fail("read /x: input/output error");
        served = true;
        // Copies the 4 characters without a terminating zero and returns 4 as the number of bytes
        // served.
        return std::string_view("a b\n").copy(buf, 4);
      },
      ' ');
  EXPECT_EQ(readAll(reader),
            (std::vector<Result>{rec({"a", "b"}), err("read /x: input/output error")}));
}

TEST(CsvReaderLines, RecordLineIsWhereTheRecordBegan) {
  std::istringstream in("\n\"a\nb\" c\n\nd e\nf\n");
  CsvReader reader(in, ' ');
  std::vector<std::string> fields;
  ASSERT_EQ(reader.Read(fields), true);
  EXPECT_EQ(reader.RecordLine(), 2);
  ASSERT_EQ(reader.Read(fields), true);
  EXPECT_EQ(reader.RecordLine(), 5);
  ASSERT_FALSE(reader.Read(fields).has_value());
  EXPECT_EQ(reader.RecordLine(), 6);
}

}  // namespace
}  // namespace kiv::base
