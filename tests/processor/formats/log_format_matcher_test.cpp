// LogFormatMatcher: the pattern built from a format, the fields of matching lines, the exact
// messages, and the scanner proven identical to the regex over generated formats and lines.

#include "processor/formats/log_format_matcher.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"

namespace kiv::processor {
namespace {

using Fields = std::map<std::string, std::string>;

// Copies names and values into strings, so the result no longer depends on the entry or the line.
// Since emplace leaves an existing key alone, a name listed twice would keep its first value here;
// the "$a-$a" case, which expects "y", therefore also checks how the entry itself resolves a
// repeated name.
Fields fieldsOf(const LogFormatEntry& entry) {
  Fields out;
  for (std::size_t i = 0; i < entry.Size(); ++i) {
    out.emplace(std::string(entry.Name(i)), std::string(entry.Value(i)));
  }
  return out;
}

constexpr const char* kCombined =
    R"($remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent )"
    R"x("$http_referer" "$http_user_agent")x";
// Each variable becomes a group that takes everything but the character after it in the format: a
// blank for $status, "]" for $time_local, a quote for $request. In [^]]* the first "]" is a member
// of the class because it directly follows "^". The x delimiter is needed because the text
// contains )" itself, which would end a plain raw string.
constexpr const char* kCombinedPattern =
    R"x(^(?P<remote_addr>[^ ]*) - (?P<remote_user>[^ ]*) \[(?P<time_local>[^]]*)\] )x"
    R"x("(?P<request>[^"]*)" (?P<status>[^ ]*) (?P<body_bytes_sent>[^ ]*) )x"
    R"x("(?P<http_referer>[^"]*)" "(?P<http_user_agent>[^"]*)"$)x";

struct MatchCase {
  std::string name;
  std::string format;
  std::string pattern;  // expected pattern text
  bool scanner;         // whether the fast path takes this format
  std::string line;
  // Emptiness doubles as the no-match flag, so a format without variables that does match its line
  // cannot be a row of this table.
  Fields fields;  // expected fields; empty when the line must not match
};

class MatchTest : public ::testing::TestWithParam<MatchCase> {};

// Runs every row through both engines, which must give the same pattern, fields and error text.
TEST_P(MatchTest, FieldsOrMismatchMessage) {
  const MatchCase& c = GetParam();
  for (auto engine : {LogFormatMatcher::Engine::kFastest, LogFormatMatcher::Engine::kRegex}) {
    SCOPED_TRACE(engine == LogFormatMatcher::Engine::kRegex ? "regex" : "fastest");
    auto matcher = LogFormatMatcher::Build(c.format, engine);
    ASSERT_TRUE(matcher) << matcher.error().text;
    EXPECT_EQ(matcher->Pattern(), c.pattern);
    EXPECT_EQ(matcher->Format(), c.format);
    // With kFastest this also pins the fallback: a row with scanner false must build and match
    // without the scanner. The regex engine must never report one.
    EXPECT_EQ(matcher->UsesScanner(), c.scanner && engine == LogFormatMatcher::Engine::kFastest);
    auto entry = matcher->Match(c.line);
    if (c.fields.empty()) {
      ASSERT_FALSE(entry);
      // The message carries the line unchanged and the generated pattern, not the format the
      // operator wrote.
      EXPECT_EQ(entry.error().text,
                "access log line '" + c.line + "' does not match given format '" + c.pattern + "'");
    } else {
      ASSERT_TRUE(entry) << entry.error().text;
      EXPECT_EQ(fieldsOf(*entry), c.fields);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, MatchTest,
    ::testing::Values(
        MatchCase{"combined",
                  kCombined,
                  kCombinedPattern,
                  true,
                  R"(10.0.0.1 - bob [05/Nov/2019:11:40:08 +0100] "GET /a b HTTP/1.1" 200 512 )"
                  R"x("http://x/" "Mozilla/5.0 (X11)")x",
                  {{"remote_addr", "10.0.0.1"},
                   {"remote_user", "bob"},
                   {"time_local", "05/Nov/2019:11:40:08 +0100"},
                   {"request", "GET /a b HTTP/1.1"},
                   {"status", "200"},
                   {"body_bytes_sent", "512"},
                   {"http_referer", "http://x/"},
                   {"http_user_agent", "Mozilla/5.0 (X11)"}}},
        MatchCase{"combined with empty values and bytes that are not UTF-8",
                  kCombined,
                  kCombinedPattern,
                  true,
                  "- -  [] \"\"   \"\" \"caf\xe9\xff\"",
                  {{"remote_addr", "-"},
                   {"remote_user", ""},
                   {"time_local", ""},
                   {"request", ""},
                   {"status", ""},
                   {"body_bytes_sent", ""},
                   {"http_referer", ""},
                   {"http_user_agent", "caf\xe9\xff"}}},
        MatchCase{"combined line with a field too many",
                  kCombined,
                  kCombinedPattern,
                  true,
                  R"(1.2.3.4 - - [t] "r" 200 5 "-" "ua" extra)",
                  {}},
        MatchCase{"variable at the end takes no blank",
                  "$remote_addr $request_time",
                  "^(?P<remote_addr>[^ ]*) (?P<request_time>[^ ]*)$",
                  true,
                  "1.2.3.4 0.5",
                  {{"remote_addr", "1.2.3.4"}, {"request_time", "0.5"}}},
        MatchCase{"blank in the last variable",
                  "$remote_addr $request_time",
                  "^(?P<remote_addr>[^ ]*) (?P<request_time>[^ ]*)$",
                  true,
                  "1.2.3.4 0.5 x",
                  {}},
        MatchCase{"repeated variable keeps its last value",
                  "$a-$a",
                  "^(?P<a>[^-]*)-(?P<a>[^ ]*)$",
                  true,
                  "x-y",
                  {{"a", "y"}}},
        MatchCase{"second of two adjacent variables is literal text",
                  "$a$b c",
                  R"(^(?P<a>[^$]*)\$b c$)",
                  true,
                  "x$b c",
                  {{"a", "x"}}},
        MatchCase{"dollar without a name is literal",
                  "cost $ $a",
                  R"(^cost \$ (?P<a>[^ ]*)$)",
                  true,
                  "cost $ 5",
                  {{"a", "5"}}},
        MatchCase{"names end at digits and capitals",
                  "$a1 $bC",
                  "^(?P<a>[^1]*)1 (?P<b>[^C]*)C$",
                  true,
                  "x1 yC",
                  {{"a", "x"}, {"b", "y"}}},
        MatchCase{"special characters are escaped",
                  "($a) {$b} *$c+ ?|^",
                  R"(^\((?P<a>[^)]*)\) \{(?P<b>[^}]*)\} \*(?P<c>[^+]*)\+ \?\|\^$)",
                  true,
                  "(1) {2} *3+ ?|^",
                  {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        MatchCase{
            "blanks around the format are trimmed", "  $a  ", "^(?P<a>[^ ]*)$", true, "  x", {}},
        MatchCase{"value up to the closing bracket",
                  "[$time_local] $x",
                  R"(^\[(?P<time_local>[^]]*)\] (?P<x>[^ ]*)$)",
                  true,
                  "[05/Nov/2019:11:40:08 +0100] y",
                  {{"time_local", "05/Nov/2019:11:40:08 +0100"}, {"x", "y"}}},
        MatchCase{"a line feed cannot follow a name, so the name gives up a letter",
                  "$ab\n",
                  "^(?P<a>[^b]*)b\n$",
                  true,
                  "xyb\n",
                  {{"a", "xy"}}},
        MatchCase{"stop character outside ASCII",
                  "$a\xe2\x82\xac"
                  "b",
                  "^(?P<a>[^\xe2\x82\xac]*)\xe2\x82\xac"
                  "b$",
                  false,
                  "x\xe2\x82\xac"
                  "b",
                  {{"a", "x"}}},
        MatchCase{"backslash after a variable opens a class that swallows the next variable",
                  R"($a\ $b)",
                  R"(^(?P<a>[^\]*)\\ (?P<b>[^ ]*)$)",
                  false,
                  "xyz",
                  {{"a", "xyz"}}},
        MatchCase{"swallowing class rejects a blank",
                  R"($a\ $b)",
                  R"(^(?P<a>[^\]*)\\ (?P<b>[^ ]*)$)",
                  false,
                  "x y",
                  {}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name and needs
        // each to be unique, so two case names must differ in more than punctuation. The cast
        // keeps bytes above 127 from reaching isalnum as negative values, which is undefined.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(LogFormatMatcherTest, FormatWithoutValidPatternFailsToBuild) {
  // The backslash becomes the stop character of a, giving [^\]*)\\x. There "\]" is an escaped
  // bracket and no other "]" follows, so the class never closes and the pattern cannot compile.
  auto matcher = LogFormatMatcher::Build(R"($a\x)");
  ASSERT_FALSE(matcher);
  EXPECT_EQ(matcher.error().text,
            R"(log format "$a\\x" gives no valid pattern: missing ]: [^\]*)\\x$)");
}

TEST(LogFormatMatcherTest, FieldLookup) {
  auto matcher = LogFormatMatcher::Build("$remote_addr [$time_local]");
  ASSERT_TRUE(matcher);
  EXPECT_EQ(matcher->Names(), (std::vector<std::string>{"remote_addr", "time_local"}));
  EXPECT_EQ(matcher->Index("time_local"), 1u);
  EXPECT_EQ(matcher->Index("request"), std::nullopt);
  auto entry = matcher->Match("1.2.3.4 [now]");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Field("remote_addr").value(), "1.2.3.4");
  EXPECT_EQ(entry->Find("remote_addr"), "1.2.3.4");
  // The two lookups differ on an absent name: Find gives nullopt, while Field gives an error that
  // prints the whole record.
  EXPECT_EQ(entry->Find("request"), std::nullopt);
  auto missing = entry->Field("request");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "field 'request' does not found in record map[remote_addr:1.2.3.4 time_local:now]");
}

TEST(LogFormatMatcherTest, EntryIsReusedAcrossLines) {
  auto matcher = LogFormatMatcher::Build("$a $b");
  ASSERT_TRUE(matcher);
  LogFormatEntry entry;
  ASSERT_TRUE(matcher->Match("1 2", entry));
  EXPECT_EQ(entry.String(), "map[a:1 b:2]");
  // A failed match in between must not spoil the entry for the next line. What it holds right
  // after the failure is not checked, so callers should not read it then.
  EXPECT_FALSE(matcher->Match("1 2 3", entry));
  ASSERT_TRUE(matcher->Match("3 4", entry));
  EXPECT_EQ(entry.String(), "map[a:3 b:4]");
}

// The pattern text as the format defines it, computed independently with a global replace.
std::string referencePattern(const std::string& format) {
  std::string escaped;
  // The added blank gives a variable at the very end a character to stop at: "$a" becomes (?P<a>[^
  // ]*) and a blank, which the trimming below removes again. Escaping in one pass keeps the added
  // backslashes from being escaped themselves.
  for (char ch : format + " ") {
    if (std::string_view("\\.+*?()|[]{}^$").find(ch) != std::string_view::npos) escaped += '\\';
    escaped += ch;
  }
  // Group 1 is the name, group 2 the next character with its escape, group 3 that character bare.
  // For "$a]" they are a, "\]" and "]", giving (?P<a>[^]]*)\]. The dot does not match a line feed,
  // so in "$ab\n" the name backs off to a and b becomes the stop character.
  static const RE2 variable(R"(\\\$([a-z_]+)(\\?(.)))");
  RE2::GlobalReplace(&escaped, variable, R"((?P<\1>[^\3]*)\2)");
  // Only blanks are trimmed; tabs and line feeds at the ends stay in the pattern. An empty or
  // all-blank format leaves nothing and yields "^$".
  const auto first = escaped.find_first_not_of(' ');
  if (first == std::string::npos) return "^$";
  const auto last = escaped.find_last_not_of(' ');
  return "^" + escaped.substr(first, last - first + 1) + "$";
}

// Random formats built from the pieces that matter (variables, repeated and adjacent ones,
// "$" without a name, characters the pattern escapes, a backslash, a character outside
// ASCII), and lines made from them with random values and mutations.
class Generator {
 public:
  // A fixed seed repeats the same formats and lines on each run with the same standard library;
  // the distributions may map the engine's output differently in another one.
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string Format() {
    // Pieces are joined without separators, so "$a" followed by "x" reads as the variable ax. The
    // blank is listed twice to come up more often.
    static const std::vector<std::string> kPieces = {
        "$a", "$b", "$ab", "$a_b", "$time_local", "$",        " ",  " ",   "\"",
        "[",  "]",  "-",   ".",    "\\",          "x",        "Z",  "1",   "\t",
        ":",  "^",  "(",   "|",    "/",           "\xc3\xa9", "\n", "$a$b"};
    std::string out;
    const int n = pick(1, 7);
    for (int i = 0; i < n; ++i) out += kPieces[pick(0, kPieces.size() - 1)];
    return out;
  }

  // A line that often matches: the format's literal text with values put in for variables.
  std::string Line(const std::string& format) {
    std::string out;
    for (std::size_t i = 0; i < format.size();) {
      // Names are read greedily here, without the pattern's finer rules. In "$a$b" both get a
      // value although the pattern keeps "$b" literal, and blanks around the format are kept
      // although the pattern drops them, so even an unmutated line may fail.
      if (format[i] == '$' && i + 1 < format.size() &&
          (std::islower(static_cast<unsigned char>(format[i + 1])) || format[i + 1] == '_')) {
        ++i;
        while (i < format.size() &&
               (std::islower(static_cast<unsigned char>(format[i])) || format[i] == '_')) {
          ++i;
        }
        out += Value();
      } else {
        out += format[i++];
      }
    }
    if (chance(4)) mutate(out);
    // One line in ten is replaced outright, mutation included, by up to ten random bytes unrelated
    // to the format.
    if (chance(10)) out = Value() + Value();
    return out;
  }

 private:
  std::string Value() {
    // Bytes are drawn singly, so the two bytes of the accented letter can appear apart and make
    // the line invalid UTF-8. Many of the others are stop characters in the generated formats.
    static const std::string kChars = "ab -\"]:.$\\\xc3\xa9\xff\t/1";
    std::string out;
    // A third of the values are forced empty and the rest have 0 to 5 bytes, so about 4 in 9 end
    // up empty.
    const int n = pick(0, chance(3) ? 0 : 5);
    for (int i = 0; i < n; ++i) out += kChars[pick(0, kChars.size() - 1)];
    return out;
  }

  void mutate(std::string& s) {
    // The check for an empty string comes first because size() - 1 would wrap around. An empty
    // line can then only grow by an insertion at 0.
    const std::size_t at = s.empty() ? 0 : pick(0, s.size() - 1);
    if (!s.empty() && chance(2)) {
      s.erase(at, 1);
    } else {
      s.insert(at, 1, " \"]x$"[pick(0, 4)]);
    }
  }

  // Both ends are inclusive and lo must not exceed hi, so callers pass size() - 1 of something not
  // empty.
  std::size_t pick(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
  }
  bool chance(int oneIn) { return pick(1, static_cast<std::size_t>(oneIn)) == 1; }

  // Formats and lines draw from this one engine, so one more draw anywhere changes everything
  // generated after it.
  std::mt19937 rng_;
};

TEST(LogFormatMatcherTest, ScannerMatchesExactlyLikeTheRegex) {
  Generator gen(20240611);
  int formats = 0, scanned = 0, lines = 0, matched = 0;
  for (int f = 0; f < 3000; ++f) {
    const std::string format = gen.Format();
    SCOPED_TRACE(::testing::Message() << "format " << base::Quote(format));
    auto fast = LogFormatMatcher::Build(format);
    auto regex = LogFormatMatcher::Build(format, LogFormatMatcher::Engine::kRegex);
    ASSERT_EQ(fast.has_value(), regex.has_value());
    // A format both engines refuse is skipped and not counted; the limits at the end refer to
    // built formats only.
    if (!fast) continue;
    ++formats;
    // Both engines could share a mistake in the pattern, so it is held against the independent
    // replacement and not against the other matcher.
    ASSERT_EQ(fast->Pattern(), referencePattern(format));
    ASSERT_EQ(fast->Names(), regex->Names());
    if (fast->UsesScanner()) ++scanned;
    for (int l = 0; l < 20; ++l) {
      const std::string line = gen.Line(format);
      SCOPED_TRACE(::testing::Message() << "line " << base::Quote(line));
      auto a = fast->Match(line);
      auto b = regex->Match(line);
      ++lines;
      ASSERT_EQ(a.has_value(), b.has_value());
      if (!a) {
        // Rejections must agree in their error too, not just in having failed.
        ASSERT_EQ(a.error(), b.error());
        continue;
      }
      ++matched;
      ASSERT_EQ(fieldsOf(*a), fieldsOf(*b));
    }
  }
  // Recorded before the limits are checked, so the counts reach the test report even when one of
  // them fails.
  RecordProperty("formats", formats);
  RecordProperty("scanned", scanned);
  RecordProperty("lines", lines);
  RecordProperty("matched", matched);
  // The comparison means something only if most formats took the scanner and many lines
  // matched as well as failed.
  EXPECT_GT(scanned, formats * 8 / 10);
  // If all 3000 formats built, there would be 60000 lines, and the matches would have to lie
  // between 15000 and 54000. A change to the generator's odds can break these limits with the
  // matcher unchanged.
  EXPECT_GT(matched, lines / 4);
  EXPECT_LT(matched, lines * 9 / 10);
}

}  // namespace
}  // namespace kiv::processor
