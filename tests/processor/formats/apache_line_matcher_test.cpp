/*
 * Checks MatchApacheLine, which splits an Apache access log line into groups, in two ways. A table
 * states the groups for chosen lines, and a generator then makes 200000 random lines for which the
 * result must equal that of MatchApacheLineWithRE2, the reference. Both ways compare the text made
 * by show, and the table lines go through the reference too, so a wrong expectation and a wrong
 * matcher can be told apart.
 */
#include "processor/formats/apache_line_matcher.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "apache_line_reference.h"

namespace kiv::processor {
namespace {

// Every group is put in brackets so that an empty one stays visible: a line without a virtual host
// starts with "[]". A match therefore never reads "no match".
std::string show(const std::optional<ApacheLineGroups>& g) {
  if (!g) return "no match";
  std::string out;
  for (std::string_view part :
       {g->virtualHost, g->host, g->remoteLogname, g->user, g->time, g->rest}) {
    out += "[" + std::string(part) + "]";
  }
  return out;
}

void expectSameAsRE2(std::string_view line) {
  EXPECT_EQ(show(MatchApacheLine(line)), show(MatchApacheLineWithRE2(line))) << "line: " << line;
}

// Three words before the time are host, logname and user; a fourth makes the first word the
// virtual host. The last bracketed time with a blank before it wins, even inside the request, and
// the user group then takes in everything up to it, including the earlier time.
TEST(ApacheLineMatcherTest, Groups) {
  struct Case {
    const char* name;
    const char* line;
    const char* want;
  } cases[] = {
      {"common", "1.2.3.4 - frank [05/Nov/2019:11:40:08 +0100] \"GET / HTTP/1.0\" 200 5",
       "[][1.2.3.4][-][frank][05/Nov/2019:11:40:08 +0100][\"GET / HTTP/1.0\" 200 5]"},
      {"virtual host", "a.example:80 1.2.3.4 - - [05/Nov/2019:11:40:08 +0100] x",
       "[a.example:80][1.2.3.4][-][-][05/Nov/2019:11:40:08 +0100][x]"},
      {"user with a blank reads as a virtual host",
       "1.2.3.4 - John Doe [05/Nov/2019:11:40:08 +0100] x",
       "[1.2.3.4][-][John][Doe][05/Nov/2019:11:40:08 +0100][x]"},
      {"list member with its comma", "a, b 1.2.3.4 - - [05/Nov/2019:11:40:08 +0100] x",
       "[a,][b][1.2.3.4][- -][05/Nov/2019:11:40:08 +0100][x]"},
      {"last time wins",
       "h - u [05/Nov/2019:11:40:08 +0100] \"GET / [01/Jan/2000:00:00:00 +0000] x\" 200 1",
       "[h][-][u][[05/Nov/2019:11:40:08 +0100] \"GET /][01/Jan/2000:00:00:00 +0000][x\" "
       "200 1]"},
      {"a bracket without blank before is no time",
       "h - u [05/Nov/2019:11:40:08 +0100] \"GET /[01/Jan/2000:00:00:00 +0000] x\" 200 1",
       "[][h][-][u][05/Nov/2019:11:40:08 +0100][\"GET /[01/Jan/2000:00:00:00 +0000] x\" "
       "200 1]"},
      {"rest may be empty", "h l u [05/Nov/2019:11:40:08 +0100] ",
       "[][h][l][u][05/Nov/2019:11:40:08 +0100][]"},
      {"no blank after the time", "h l u [05/Nov/2019:11:40:08 +0100]", "no match"},
      {"two blanks between words", "h  l u [05/Nov/2019:11:40:08 +0100] x", "no match"},
      {"no user", "h l [05/Nov/2019:11:40:08 +0100] x", "no match"},
      {"short year", "h l u [05/Nov/19:11:40:08 +0100] x", "no match"},
      {"empty", "", "no match"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(MatchApacheLine(c.line)), c.want) << c.name;
    expectSameAsRE2(c.line);
  }
}

// Lines of words, separators and bracketed times in every order, against RE2 running the
// pattern.
TEST(ApacheLineMatcherTest, AgreesWithRE2OnGeneratedLines) {
  // Halves of a time are among the words, so that one can also arise from "[05/Nov/2019:11:40:08",
  // a blank and "+0100]". The lone byte \xff is not valid UTF-8, and \v is white space in C but
  // not for RE2's \s.
  const std::vector<std::string> words = {"a",
                                          "-",
                                          "1.2.3.4",
                                          "x,",
                                          ",",
                                          "a,b",
                                          "[",
                                          "]",
                                          "\"",
                                          "é",
                                          "\xff",
                                          "\v",
                                          "200",
                                          "\"GET / HTTP/1.1\"",
                                          "05/Nov/2019:11:40:08",
                                          "+0100]",
                                          "[05/Nov/2019:11:40:08",
                                          ""};
  const std::vector<std::string> times = {
      "[05/Nov/2019:11:40:08 +0100]", "[31/Feb/2019:1:40:08 -0000]", "[05/Nov/2019:11:40:08 0100]",
      "[05/N_v/2019:11:40:08 +9999]"};
  // The single blank is listed five times among thirteen entries to make it the likeliest; with
  // equal shares few lines would match.
  const std::vector<std::string> separators = {" ",  " ",  " ",  " ",  " ",   "  ", "\t",
                                               "\n", "\r", "\f", ", ", ",\t", ""};
  // The fixed seed repeats the same lines on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(20191105);
  const auto pick = [&rng](const std::vector<std::string>& from) -> const std::string& {
    // The upper bound is inclusive, hence the - 1; an empty list would wrap it round to a huge
    // index.
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  std::uniform_int_distribution<int> length(1, 9);
  std::uniform_int_distribution<int> percent(0, 99);
  int matched = 0, withVirtualHost = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string line;
    const int n = length(rng);
    for (int k = 0; k < n; ++k) {
      line += percent(rng) < 25 ? pick(times) : pick(words);
      line += pick(separators);
    }
    expectSameAsRE2(line);
    // expectSameAsRE2 only records a failure, so without this return one fault could print a
    // message for thousands of lines.
    if (HasFailure()) return;
    if (auto g = MatchApacheLineWithRE2(line)) {
      ++matched;
      withVirtualHost += !g->virtualHost.empty();
    }
  }
  // Both kinds of match are common enough to mean something.
  EXPECT_GT(withVirtualHost, 5000);
  EXPECT_GT(matched - withVirtualHost, 5000);
}

}  // namespace
}  // namespace kiv::processor
