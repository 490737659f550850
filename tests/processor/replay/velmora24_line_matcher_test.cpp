// The hand-written shop line matcher against RE2 with the same pattern, over generated lines:
// valid lines, lines with their parts varied, and cut, spliced and mutated ones.

#include "processor/formats/velmora24_line_matcher.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "processor/formats/velmora24_log_item.h"

namespace kiv::processor {
namespace {

// Takes the pattern from the parser itself, so the comparison follows when the pattern changes and
// the hand-written matcher has to be changed with it.
class Reference {
 public:
  Reference() : re_(Velmora24LineParser::kPattern, latin1()) {}

  // On a match the groups point into the line, which must outlive them. Without a match they are
  // left as they were.
  bool Match(std::string_view line, Velmora24LineMatcher::Groups& groups) const {
    // One element more than the pattern has groups, because element 0 is the whole match.
    std::array<re2::StringPiece, Velmora24LineMatcher::kGroups + 1> g;
    // The match must begin at the first byte but may end before the last, so text after the client
    // field is accepted. The length is passed along, so a zero byte does not end the line.
    if (!re_.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                   re2::RE2::ANCHOR_START, g.data(), static_cast<int>(g.size()))) {
      return false;
    }
    for (std::size_t i = 0; i < g.size(); ++i)
      groups[i] = std::string_view(g[i].data(), g[i].size());
    return true;
  }

 private:
  // Latin-1 makes each byte one character. The generated lines hold bytes such as \xe9 that are
  // not valid UTF-8, which is what RE2 expects by default.
  static re2::RE2::Options latin1() {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    return o;
  }
  re2::RE2 re_;
};

// Pieces that the pattern cares about, and plain text.
const std::vector<std::string> kPieces = {
    " ",         "  ",    "\t",   "\n",         "\r",       "\f",
    "\v",        "\"",    "*",    "***",        "-",        " - ",
    "[",         "]",     "/",    ":",          "0",        "12",
    "2019",      "Nov",   "a",    "x_y",        "\xe9",     std::string(1, '\0'),
    "\"Traffic", "IN:",   "OUT:", "\"ReqTime:", "sec\"",    "\"Pid:",
    "\"Client:", "+0100", "GET",  "/a?b=1",     "HTTP/1.1", "200",
    "-",         "\" \"", "\"\"", "***x"};

// A line whose parts are the first (valid) choice, except with probability `noise` each.
std::string validLine(std::mt19937& rng) {
  // One level is drawn per line. At 0 each part is its first choice and the line is valid; at 1
  // each part is drawn evenly from its choices.
  const double noises[] = {0, 0.03, 0.1, 1};
  const double noise = noises[rng() % 4];
  std::uniform_real_distribution<double> chance(0, 1);
  // A noisy draw can still give the first choice, so with two choices and a noise of 1 about half
  // of the parts stay valid.
  const auto pick = [&](std::vector<std::string> v) {
    return chance(rng) < noise ? v[rng() % v.size()] : v[0];
  };
  // The compiler may choose the order in which these calls run, so the lines behind one seed can
  // differ between compilers. The wide bounds on the number of matches allow for that.
  return pick({"www.shop.example:443", "10.1.1.1", "a*b", "v h"}) + "***" +
         pick({"192.0.2.1", " 192.0.2.1 ", "192.0.2.1, 10.0.0.1", "-"}) +
         pick({" - ", "\t-\t", " -  "}) + pick({"-", "alice", "a b", "- -"}) + " [" +
         pick({"05", "5", "x1"}) + "/" + pick({"Nov", "November", "N0v", ""}) + "/" +
         pick({"2019", "19"}) + ":" + pick({"14", "24", "1"}) + ":05:09 " +
         pick({"+0100", "-0500", "+01:00", "]"}) + "] \"" +
         pick({"GET /a HTTP/1.1", "GET /a b HTTP/1.1", "GET /a", "GET  /a\tHTTP/1.1 x"}) + "\" " +
         pick({"200", "2x0", ""}) + " " + pick({"512", "-", "5 12"}) + " \"" +
         pick({"-", "https://r.example/", "a\"b", ""}) + "\" \"" +
         pick({"Mozilla/5.0 (X11)", "ua \"q\"", "\xe9t\xe9", ""}) + "\" \"Traffic" +
         pick({" ", "  ", ""}) + "IN:" + pick({"310", "x"}) + " OUT:" + pick({"2048", ""}) +
         "\" \"ReqTime:" + pick({"0", "9", "10", ""}) + " sec\" \"Pid:" + pick({"4711", "p"}) +
         "\" \"Client:" + pick({" 192.0.2.1", "", "x\"y", " "}) + "\"" +
         pick({"", " \"extra\"", "\" tail", "\n\"Client: z\""});
}

std::string mutate(std::string line, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // The position may equal the length, so text can also be added at the end. An empty line gives
    // position 0, which keeps the remainder well defined.
    const std::size_t at = line.empty() ? 0 : rng() % (line.size() + 1);
    switch (rng() % 4) {
      case 0:
        line.insert(at, kPieces[rng() % kPieces.size()]);
        break;
      case 1:
        // Removes up to 7 bytes; erase stops at the end of the line by itself.
        line.erase(at, rng() % 8);
        break;
      case 2:
        // Unlike the other edits, this one needs a byte at the position, hence the check. No piece
        // is empty, so its first byte exists.
        if (at < line.size()) line[at] = kPieces[rng() % kPieces.size()][0];
        break;
      case 3:
        line.resize(at);
        // The position is never beyond the length, so this only cuts.
        break;
    }
  }
  return line;
}

std::string randomPieces(std::mt19937& rng) {
  std::string line;
  const int n = static_cast<int>(rng() % 60);
  for (int i = 0; i < n; ++i) line += kPieces[rng() % kPieces.size()];
  return line;
}

// The assertions leave only this function, so a caller that loops has to ask for a fatal failure
// itself. Lines are printed through PrintToString, which keeps control bytes readable.
void expectSame(const Reference& reference, Velmora24LineMatcher& matcher,
                const std::string& line) {
  Velmora24LineMatcher::Groups want{}, got{};
  const bool wantMatch = reference.Match(line, want);
  ASSERT_EQ(matcher.Match(line, got), wantMatch) << ::testing::PrintToString(line);
  if (!wantMatch) return;
  // Comparing the text alone would not do: "-" or the client address can stand in a line more than
  // once, and only the offset tells which one was taken.
  for (int i = 0; i <= Velmora24LineMatcher::kGroups; ++i) {
    // Same text at the same place.
    ASSERT_EQ(got[i].data() - line.data(), want[i].data() - line.data())
        << "group " << i << " of " << ::testing::PrintToString(line);
    ASSERT_EQ(got[i], want[i]) << "group " << i << " of " << ::testing::PrintToString(line);
  }
}

TEST(Velmora24LineMatcherTest, AgreesWithRE2OnGeneratedLines) {
  const Reference reference;
  // One matcher serves all lines, so anything it carried over from one line would show as a
  // difference on a later one.
  Velmora24LineMatcher matcher;
  std::mt19937 rng(20191105);
  int matched = 0;
  for (int i = 0; i < 60000; ++i) {
    std::string line;
    // Each kind gets 20000 lines: valid or noisy ones, edited ones, and a beginning of up to 119
    // bytes followed by random pieces.
    switch (i % 3) {
      case 0:
        line = validLine(rng);
        break;
      case 1:
        line = mutate(validLine(rng), rng);
        break;
      case 2:
        line = validLine(rng).substr(0, rng() % 120) + randomPieces(rng);
        break;
    }
    Velmora24LineMatcher::Groups g;
    matched += reference.Match(line, g);
    expectSame(reference, matcher, line);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The generator reaches both outcomes often.
  EXPECT_GT(matched, 5000);
  EXPECT_LT(matched, 55000);
}

// Lines built to make a backtracking matcher try many ways still end quickly and agree.
TEST(Velmora24LineMatcherTest, ManyWaysToTry) {
  const Reference reference;
  Velmora24LineMatcher matcher;
  std::string many;
  // Each repetition offers another place where the host could end and the client begin, and none
  // of them leads to a match.
  for (int i = 0; i < 2000; ++i) many += "a*** - b [";
  std::string quotes;
  for (int i = 0; i < 3000; ++i) quotes += "\" \"Traffic IN:1 OUT:2\" ";
  const std::string valid =
      "h***c - u [05/Nov/2019:14:05:09 +0100] \"GET / HTTP/1.1\" 200 5 \"r\" \"ua\" \"Traffic "
      "IN:1 OUT:2\" \"ReqTime:0 sec\" \"Pid:1\" \"Client: c\"";
  // The 65535 blanks are as long as the longest line that a stored log hands out. In the last line
  // the quotes follow a complete match.
  for (const std::string& line : {many, many + valid, quotes, valid.substr(0, 100) + quotes,
                                  std::string(65535, ' '), valid + std::string(60000, '"')}) {
    expectSame(reference, matcher, line);
  }
}

}  // namespace
}  // namespace kiv::processor
