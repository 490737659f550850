/*
 * Checks that SplitList cuts at commas and trims blanks, Unicode ones such as U+3000 included, but
 * keeps empty parts: "/a.log,,\t" gives three, and an empty text gives one.
 */
#include "base/split_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::base {
namespace {

TEST(SplitListTest, SplitsAndTrims) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* text;
    Lines want;
  } cases[] = {
      {"/a.log", {"/a.log"}},
      {" /a.log , /b/*.log ", {"/a.log", "/b/*.log"}},
      {"/a.log,,\t", {"/a.log", "", ""}},
      {"\u00a0/a.log\u3000", {"/a.log"}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitList(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kiv::base
