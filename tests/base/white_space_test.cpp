/*
 * Checks the white-space helpers on ASCII blanks, Unicode spaces and bytes that are not UTF-8. One
 * table drives TrimSpace and Fields over the same texts, so that both must agree on what counts as
 * space. A call of Fields with a limit and a separate table for TrimBlanks, which knows fewer
 * kinds of blank, follow.
 */
#include "base/white_space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::base {
namespace {

TEST(WhiteSpaceTest, TrimAndFields) {
  using Views = std::vector<std::string_view>;
  struct Case {
    const char* name;
    std::string text;
    std::string_view trimmed;
    Views fields;
  } cases[] = {
      {"ASCII blanks", " \t\v\f\r\na b\n", "a b", {"a", "b"}},
      {"Unicode spaces", "\u00a0\u2000x\u2028y\u3000\u0085", "x\u2028y", {"x", "y"}},
      {"narrow and medium spaces", "\u202fa\u205fb\u1680", "a\u205fb", {"a", "b"}},
      {"no-break lookalikes are not space", "\u200bz\u2060", "\u200bz\u2060", {"\u200bz\u2060"}},
      {"bytes that are not UTF-8 are kept", "\xa0q\x85", "\xa0q\x85", {"\xa0q\x85"}},
      {"all blank", " \u3000 ", "", {}},
      {"empty", "", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.text), c.trimmed) << c.name;
    EXPECT_EQ(Fields(c.text), c.fields) << c.name;
  }
  std::vector<std::string_view> firstTwo;
  // The limit of 2 ends the result after 5120, so the quoted parts, whose inner blanks matter only
  // to a caller that reads on, add nothing to firstTwo.
  Fields(" 200  5120 \"ref\" \"agent with blanks\"", firstTwo, 2);
  EXPECT_EQ(firstTwo, (Views{"200", "5120"}));
}

// Spaces and tabs only: other white space is part of an HTTP value.
TEST(WhiteSpaceTest, TrimBlanks) {
  for (const auto& [text, trimmed] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {" \t a b\t ", "a b"},
           {"\va\r", "\va\r"},
           {"\u00a0a", "\u00a0a"},
           {" \t", ""},
       }) {
    EXPECT_EQ(TrimBlanks(text), trimmed) << text;
  }
}

}  // namespace
}  // namespace kiv::base
