/*
 * Checks the two steps from posted text to record: DecodeServerVariables gives a JSON object or a
 * description of the failure, and RequestFromServerVariables builds the record from that object or
 * names the member that prevents it. The cases pin the exact failure texts, the treatment of null,
 * and how port and time numbers are converted.
 */
#include "processor/receivers/php/server_variables.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kiv::processor {
namespace {

TEST(PhpServerVariablesTest, TextThatIsNoObjectFailsWithTheDecodersDescription) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  // The too-deep text is an array as well, yet it must fail for its depth and not for its kind as
  // "[1]" does. The value 1e400 lies beyond the range of a double, so it fails in decoding, before
  // any member is looked at.
  const Case cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"blank", "  \n", "unexpected end of JSON input"},
      {"cut object", R"({"a":)", "unexpected end of JSON input"},
      {"cut string", R"({"a":"b)", "unexpected end of JSON input"},
      {"array", "[1]", "cannot unmarshal array into an object"},
      {"string", R"("x")", "cannot unmarshal string into an object"},
      {"number", "12", "cannot unmarshal number into an object"},
      {"bool", "true", "cannot unmarshal bool into an object"},
      {"number too large", R"({"a":1e400})", "number overflow parsing '1e400'"},
      {"too deep", std::string(20000, '[') + std::string(20000, ']'), "exceeded max depth"},
  };
  for (const Case& c : cases) {
    const auto got = DecodeServerVariables(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.expected) << c.name;
  }
}

TEST(PhpServerVariablesTest, MalformedTextFailsWithTheParsersMessage) {
  const auto got = DecodeServerVariables("{x}");
  ASSERT_FALSE(got.has_value());
  // Only the position is pinned, here the x in column 2; the rest of the message is the parser's
  // own wording.
  EXPECT_TRUE(got.error().starts_with("parse error at line 1, column 2:")) << got.error();
}

TEST(PhpServerVariablesTest, NullIsAnObjectWithoutMembers) {
  const auto got = DecodeServerVariables("null");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->is_object());
  EXPECT_TRUE(got->empty());
  // Decoding null succeeds, so the failure comes from the second step, at a required member.
  const auto record = RequestFromServerVariables(*got);
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().text, R"(member "REMOTE_ADDR" is missing)");
}

TEST(PhpServerVariablesTest, NumbersOutOfRangeGiveZero) {
  // These string members are enough for a record, so each row varies only the numbers; the referer
  // and the forwarded address may be absent.
  const std::string required =
      R"("REMOTE_ADDR":"a","SERVER_ADDR":"b","REQUEST_URI":"/","REQUEST_METHOD":"GET",)"
      R"("SERVER_NAME":"h","SERVER_PROTOCOL":"HTTP/1.1","HTTP_USER_AGENT":"u",)"
      R"("HTTP_CONNECTION":"c","HTTP_ACCEPT":"*","HTTP_ACCEPT_ENCODING":"e",)"
      R"("HTTP_ACCEPT_LANGUAGE":"l","HTTP_COOKIE":"k")";
  struct Case {
    const char* members;
    std::uint32_t portSrc;
    std::uint32_t portDst;
    std::int64_t createdAt;
  };
  // Ports wrap modulo 2^32 while the number fits 64 bits: -1 gives 4294967295 and 4294967297 gives
  // 1. Beyond that they give 0, as does 9223372036854775807, which a double rounds up to 2^63.
  // Times lose their fraction before becoming nanoseconds: -1.5 gives -1 second, and 1e10 seconds
  // would overflow, so it gives 0. Other kinds and a missing SERVER_PORT also give 0 instead of
  // failing.
  const Case cases[] = {
      {R"("REMOTE_PORT":-1,"SERVER_PORT":4294967297,"REQUEST_TIME":-1.5)", 4294967295u, 1u,
       -1'000'000'000},
      {R"("REMOTE_PORT":1e19,"SERVER_PORT":-1e300,"REQUEST_TIME":1e10)", 0, 0, 0},
      {R"("REMOTE_PORT":true,"SERVER_PORT":null,"REQUEST_TIME":[1])", 0, 0, 0},
      {R"("REMOTE_PORT":9223372036854775807,"REQUEST_TIME":9223372036.8)", 0, 0,
       9'223'372'036'000'000'000},
  };
  for (const Case& c : cases) {
    const auto object = DecodeServerVariables("{" + required + "," + c.members + "}");
    ASSERT_TRUE(object.has_value()) << c.members << object.error();
    const auto record = RequestFromServerVariables(*object);
    ASSERT_TRUE(record.has_value()) << c.members;
    EXPECT_EQ(record->PortSrc, c.portSrc) << c.members;
    EXPECT_EQ(record->PortDst, c.portDst) << c.members;
    EXPECT_EQ(record->CreatedAt, c.createdAt) << c.members;
  }
}

}  // namespace
}  // namespace kiv::processor
