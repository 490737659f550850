// The one-pass reader against the full decoder: where it takes a text it must give the same
// reply and the same record (or the same failure); texts it leaves to the full decoder still
// get the full decoder's answer. The usual post must be taken, or the quick path never runs.

#include "processor/receivers/php/scanned_server_variables.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "processor/receivers/php/json_reply.h"
#include "processor/receivers/php/server_variables.h"
#include "server_variables_fixture.h"

namespace kiv::processor {
namespace {

using testing::BaseMembers;
using testing::Json;
using testing::With;
using testing::Without;

// Gives the usual post with one member's value replaced in place, or with the member appended if
// it is absent, as "argv" is. The json text goes in unchecked and unescaped, so a value may carry
// further members: the duplicate-name case closes its first string and writes a second REMOTE_ADDR
// after it.
std::string base(const std::string& name, const std::string& json) {
  return Json(With(BaseMembers(), name, json));
}

TEST(PhpScannedServerVariablesTest, ReadsWhatTheFullDecoderReads) {
  struct Case {
    const char* name;
    std::string text;
    bool scanned;  // taken by the one-pass reader
  };
  // The flag pins which reader must take a text, not whether the text is valid: "null" is left to
  // the full decoder, which accepts it as an empty object. In the depth cases the outer object
  // counts as one level, so kServerVariablesMaxDepth - 1 arrays inside it just reach the limit and
  // one more array passes it.
  const Case cases[] = {
      {"usual post", Json(BaseMembers()), true},
      {"blanks everywhere", " {\t\"REMOTE_ADDR\" :\n\"a\" ,\r\"x\": 1 }  ", true},
      {"empty object", "{}", true},
      {"escapes PHP writes", base("REQUEST_URI", R"("\/a\/b?c=\"d\"\\e\b\f\n\r\t")"), true},
      {"unicode escapes", base("HTTP_USER_AGENT", R"("caf\u00e9 \u20ac \ud83d\ude00 \u0000")"),
       true},
      {"escaped name", R"({"REMOTE\u005fADDR":"a","REMOTE_ADDR":"b"})", true},
      {"raw UTF-8 and line separators",
       base("HTTP_ACCEPT_LANGUAGE", "\"d\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\""), true},
      {"markup", base("HTTP_REFERER", R"("<a href='x'>&</a>")"), true},
      {"numbers", R"({"a":-0,"b":-0.0,"c":1.5e-7,"d":12345678901234567890123,"e":1E21,"f":0.1})",
       true},
      {"number forms of the record", base("REQUEST_TIME", "1572950408.987"), true},
      {"ports as strings", base("REMOTE_PORT", R"("51234")"), true},
      {"literals", R"({"a":true,"b":false,"c":null})", true},
      {"duplicate names, the last one counts",
       base("REMOTE_ADDR", R"("1.1.1.1","REMOTE_ADDR":"2.2.2.2")"), true},
      {"argv array", base("argv", R"([ "index.php", {"z":1,"a":[2]} ])"), true},
      {"nested object member", base("HTTP_COOKIE", R"({"a":1})"), true},
      {"missing member", Json(Without(BaseMembers(), "HTTP_COOKIE")), true},
      {"null member", base("SERVER_NAME", "null"), true},
      {"number member", base("SERVER_NAME", "7"), true},
      {"array member", base("SERVER_NAME", "[]"), true},
      {"nested at the depth limit",
       R"({"a":)" + std::string(kServerVariablesMaxDepth - 1, '[') +
           std::string(kServerVariablesMaxDepth - 1, ']') + "}",
       true},
      {"nested past the depth limit",
       R"({"a":)" + std::string(kServerVariablesMaxDepth, '[') +
           std::string(kServerVariablesMaxDepth, ']') + "}",
       false},
      {"null", "null", false},
      {"empty", "", false},
      {"array", "[1]", false},
      {"cut", R"({"a":"b)", false},
      {"trailing text", R"({"a":1} x)", false},
      {"trailing comma", R"({"a":1,})", false},
      {"number overflow", R"({"a":1e400})", false},
      {"bad number", R"({"a":01})", false},
      {"lone surrogate", R"({"a":"\ud800"})", false},
      {"control character", "{\"a\":\"\x01\"}", false},
      {"overlong UTF-8", "{\"a\":\"\xC0\xAF\"}", false},
      {"UTF-8 surrogate", "{\"a\":\"\xED\xA0\x80\"}", false},
      {"bad escape", R"({"a":"\x"})", false},
      {"broken nested value", R"({"a":[1,}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scanned = ScanServerVariables(c.text);
    const auto full = DecodeServerVariables(c.text);
    // A mismatch in either direction fails: a usual text refused here would lose the quick path,
    // and a malformed one accepted would bypass the full decoder's checks.
    ASSERT_EQ(scanned.has_value(), c.scanned);
    // For a text that was left alone there is no second result to compare; the refusal was the
    // whole check.
    if (!scanned) continue;
    ASSERT_TRUE(full.has_value()) << full.error();
    // Comparing the encoded texts also catches differences in member order, escapes and number
    // forms, such as -0 against -0.0, which a comparison of values could miss.
    EXPECT_EQ(EncodeJson(*scanned, c.text.size()), EncodeJson(*full));
    const auto quick = RequestFromServerVariables(*scanned);
    const auto slow = RequestFromServerVariables(*full);
    // Many of these texts lack required members, so failing is a valid outcome as long as both
    // readers fail alike. For "{}" both must report the missing REMOTE_ADDR. Checking this first
    // also makes the accesses to *slow and slow.error() below valid.
    ASSERT_EQ(quick.has_value(), slow.has_value());
    if (quick) {
      EXPECT_EQ(*quick, *slow);
    } else {
      EXPECT_EQ(quick.error().text, slow.error().text);
    }
  }
}

// The scan itself accepts an object as a member's value; the kind is checked only when the record
// is built. The message must therefore still name the member and its kind after the one-pass
// reader, without help from the full decoder.
TEST(PhpScannedServerVariablesTest, AWrongKindMemberIsNamedWithItsKind) {
  const std::string text = base("HTTP_COOKIE", R"({"a":1})");
  const auto scanned = ScanServerVariables(text);
  ASSERT_TRUE(scanned.has_value());
  const auto record = RequestFromServerVariables(*scanned);
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().text, R"(member "HTTP_COOKIE" is a object, not a JSON string)");
}

}  // namespace
}  // namespace kiv::processor
