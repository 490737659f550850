// RequestHead keeps views into the values it joined from folded lines: a moved head must
// still read them after the head it came from is gone, and a copy must not compile.

#include "processor/capture/request_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace kiv::processor {
namespace {

static_assert(!std::is_copy_constructible_v<RequestHead>);
static_assert(!std::is_copy_assignable_v<RequestHead>);
static_assert(std::is_nothrow_move_constructible_v<RequestHead>);
static_assert(std::is_nothrow_move_assignable_v<RequestHead>);

// Short folded values fit inside their string objects, so only storage that stays in place
// keeps views into them valid across moves.
constexpr const char* kPayload =
    "GET /a HTTP/1.1\r\n"
    "X-One: a\r\n b\r\n"
    "Host: example.com\r\n"
    "X-Two: c\r\n\td\r\n"
    "\r\n";

void expectFoldedValues(const RequestHead& head) {
  EXPECT_EQ(head.Get("X-One"), std::optional<std::string_view>("a b"));
  EXPECT_EQ(head.Get("X-Two"), std::optional<std::string_view>("c d"));
  EXPECT_EQ(head.Host, "example.com");
  EXPECT_EQ(head.Target, "/a");
}

TEST(RequestHeadTest, MovedHeadStillReadsItsFoldedValues) {
  const std::string payload = kPayload;
  RequestHead assigned;
  {
    auto read = ReadRequestHead(payload);
    ASSERT_TRUE(read) << read.error().text;
    expectFoldedValues(*read);
    RequestHead moved(std::move(*read));
    expectFoldedValues(moved);
    assigned = std::move(moved);
  }
  expectFoldedValues(assigned);

  // A vector that grows moves every head it holds to new storage.
  std::vector<RequestHead> heads;
  for (int i = 0; i < 20; ++i) {
    auto read = ReadRequestHead(payload);
    ASSERT_TRUE(read) << read.error().text;
    heads.push_back(std::move(*read));
  }
  for (const RequestHead& head : heads) expectFoldedValues(head);
}

}  // namespace
}  // namespace kiv::processor
