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

// A head read into again holds the new request alone: nothing of the one before (its headers,
// its host, the host of an absolute target) is left over, also after a failed read.
TEST(RequestHeadTest, HeadReadIntoAgainHoldsOnlyTheNewRequest) {
  const std::string folded = kPayload;
  const std::string absolute = "GET http://Host.example:8080/p HTTP/1.0\r\nA: 1\r\n\r\n";
  const std::string bare = "POST /b HTTP/1.1\r\n\r\n";
  const std::string broken = "GET /c HTTP/1.1\r\nno colon\r\n\r\n";
  RequestHead head;
  ASSERT_TRUE(ReadRequestHead(folded, head));
  expectFoldedValues(head);
  const auto readAbsolute = ReadRequestHead(absolute, head);
  ASSERT_TRUE(readAbsolute) << readAbsolute.error().text;
  EXPECT_EQ(head.Host, "Host.example:8080");
  EXPECT_EQ(head.Uri.String(), "http://Host.example:8080/p");
  EXPECT_EQ(head.Minor, 0);
  EXPECT_EQ(head.Headers.size(), 1u);
  EXPECT_EQ(head.Get("X-One"), std::nullopt);
  EXPECT_FALSE(ReadRequestHead(broken, head));
  ASSERT_TRUE(ReadRequestHead(bare, head));
  EXPECT_EQ(head.Method, "POST");
  EXPECT_EQ(head.Host, "");
  EXPECT_TRUE(head.Headers.empty());
  EXPECT_EQ(head.Uri.String(), "/b");
  EXPECT_EQ(head.Minor, 1);
}

}  // namespace
}  // namespace kiv::processor
