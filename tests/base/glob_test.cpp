/*
 * Checks GlobMatch, which tests one name against a pattern, and Glob, which expands a pattern over
 * real files in a temporary directory. Both return an error for a malformed pattern, with the same
 * text. A well-formed pattern that finds nothing is no error: it gives false or an empty list.
 */
#include "base/glob.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace kiv::base {
namespace {

TEST(GlobTest, MatchTable) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"*", "abc", true},
      {"*", "", true},
      {"*", ".hidden", true},
      {"*", "a/b", false},
      {"a*", "a", true},
      {"*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*.log", "access.log.1", false},
      {"*.log*", "access.log.1", true},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"?", "a", true},
      {"?", "é", true},
      {"??", "é", false},
      {"?", "/", false},
      {"a?c", "abc", true},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]", "b", false},
      {"[^a-c]", "d", true},
      {"[é]", "é", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"]", "]", true},
      {"", "", true},
      {"", "a", false},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    auto got = GlobMatch(c.pattern, c.name);
    ASSERT_TRUE(got.has_value()) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern << " vs " << c.name;
  }
}

TEST(GlobTest, MalformedPatterns) {
  // A "]" straight after "[" or "[^" closes an empty class, and a bare "-" cannot be a member;
  // both need a backslash, as in the table above.
  for (const char* pattern : {"[", "a[b", "[]", "[^]", "[a-]", "[-a]", "[]a]", "x\\", "[a", "[\\",
                              "logs/[x/*.log", "*.log["}) {
    // With an empty name "a[b" already fails to match at its "a", so the error shows that the rest
    // of the pattern is still checked.
    auto match = GlobMatch(pattern, "");
    ASSERT_FALSE(match.has_value()) << pattern;
    EXPECT_EQ(match.error().text, "syntax error in pattern") << pattern;
    // Malformed even where no name could match: the whole pattern is checked first.
    auto names = Glob(std::string("/nonexistent-dir-for-glob/") + pattern);
    ASSERT_FALSE(names.has_value()) << pattern;
    EXPECT_EQ(names.error().text, "syntax error in pattern") << pattern;
  }
}

TEST(GlobTest, ExpandsInTheFileSystem) {
  testing::TempDir dir;
  const std::string root = dir.Path().string();
  // Written out of order on purpose of the comparison below: results must come back sorted.
  for (const char* name : {"b.log", "a.log", ".hidden.log", "c.txt", "x/1/access.log",
                           "x/2/access.log", "y/1/access.log", "y/1/error.log", "n[1].log"}) {
    dir.Write(name, "");
  }
  // The link's target does not exist, yet the link is expected in the results, so existence must
  // be tested on the link itself.
  std::filesystem::create_symlink(root + "/missing", root + "/dangling.log");

  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  } cases[] = {
      {root + "/*.log",
       {root + "/.hidden.log", root + "/a.log", root + "/b.log", root + "/dangling.log",
        root + "/n[1].log"}},
      {root + "/?.log", {root + "/a.log", root + "/b.log"}},
      {root + "/[ab].log", {root + "/a.log", root + "/b.log"}},
      {root + "/*/*/access.log",
       {root + "/x/1/access.log", root + "/x/2/access.log", root + "/y/1/access.log"}},
      {root + "/[xy]/1/*",
       {root + "/x/1/access.log", root + "/y/1/access.log", root + "/y/1/error.log"}},
      {root + "/c.txt", {root + "/c.txt"}},
      {root + "/none.txt", {}},
      {root + "/dangling.log", {root + "/dangling.log"}},
      {root + "/n\\[1\\].log", {root + "/n[1].log"}},
      {root + "/nodir/*.log", {}},
      {root + "/c.txt/*", {}},
      {root + "/x/../*.txt", {root + "/c.txt"}},
      {root + "//x/1/*.log", {root + "/x/1/access.log"}},
      {root + std::string("/\0x/*/*/*/*/*", 13), {}},
      {root + std::string("/c.txt\0x", 8), {}},
  };
  for (const auto& c : cases) {
    auto got = Glob(c.pattern);
    ASSERT_TRUE(got.has_value()) << c.pattern << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.pattern;
  }
}

TEST(GlobTest, RelativePatternsGiveCleanNames) {
  testing::TempDir dir;
  dir.Write("logs/a.log", "");
  const auto old = std::filesystem::current_path();
  // The working directory belongs to the whole process, so all three expansions run first and it
  // is restored before any assertion; a failing ASSERT returns at once and would leave later tests
  // in here.
  std::filesystem::current_path(dir.Path());
  auto plain = Glob("logs/*.log");
  auto dotted = Glob("./logs/*.log");
  auto here = Glob("*");
  std::filesystem::current_path(old);
  ASSERT_TRUE(plain && dotted && here);
  EXPECT_EQ(*plain, std::vector<std::string>{"logs/a.log"});
  EXPECT_EQ(*dotted, std::vector<std::string>{"logs/a.log"});
  // "*" names the directory itself and does not descend into it.
  EXPECT_EQ(*here, std::vector<std::string>{"logs"});
}

}  // namespace
}  // namespace kiv::base
