/*
 * Pins the exact bytes of JSON replies: how numbers are shortened, which characters are escaped,
 * and how object members are ordered.
 */
#include "processor/receivers/php/json_reply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kiv::processor {
namespace {

TEST(PhpJsonReplyTest, NumbersInTheirShortestRoundTripForm) {
  struct Case {
    double value;
    const char* expected;
  };
  // Plain digits are used from 0.000001 up to below 1e21, and an exponent beyond either end. The
  // literal 9007199254740993.0 has no exact double and is already 9007199254740992 before the
  // call.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {1.5, "1.5"},
      {-8080.9, "-8080.9"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1572950408, "1572950408"},
      {12345678901234567890.0, "12345678901234567000"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatJsonNumber(c.value), c.expected) << c.expected;
  }
}

TEST(PhpJsonReplyTest, StringsEscapedForEmbedding) {
  struct Case {
    const char* name;
    std::string value;
    const char* expected;
  };
  // The characters U+2028 and U+2029 are escaped, while their neighbours U+2027 and U+202A pass
  // through, which pins both ends of that range. Byte 0x7f is also written as it is.
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"other multibyte kept", "é\u2027\u202A€", "\"é\u2027\u202A€\""},
      {"short escapes", "\\\b\f\n\r\t", R"("\\\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"slash kept", "/a/b", R"("/a/b")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeJson(nlohmann::json(c.value)), c.expected) << c.name;
  }
}

TEST(PhpJsonReplyTest, MembersSortedByNameBytesWithoutBlanks) {
  // Order follows the UTF-8 bytes, so capitals come before small letters and "é" comes last.
  // Nested objects are sorted too, while arrays keep their order.
  const auto v = nlohmann::json::parse(
      R"({"b":[1,2.50,{"z":null,"a":true}],"B":false,"a":"x","\u00e9":1,"Z_1":{}, "":[]})");
  EXPECT_EQ(EncodeJson(v),
            R"({"":[],"B":false,"Z_1":{},"a":"x","b":[1,2.5,{"a":true,"z":null}],"é":1})");
}

}  // namespace
}  // namespace kiv::processor
