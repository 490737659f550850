#include "processor/receivers/php/form_body.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kiv::processor {
namespace {

TEST(PhpFormBodyTest, FirstUrlEncodedValue) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"alone", "log=abc", "abc"},
      {"among others", "a=1&log=%7B%22x%22%3A1%7D&b=2", R"({"x":1})"},
      {"plus is a blank", "log=a+b%20c", "a b c"},
      {"first of two", "log=first&log=second", "first"},
      {"encoded name", "l%6Fg=x", "x"},
      {"no equals sign", "log", ""},
      {"empty value", "log=&log=x", ""},
      {"absent", "a=1&b=2", std::nullopt},
      {"empty body", "", std::nullopt},
      {"bad escape skips the pair", "log=%zz&log=ok", "ok"},
      {"cut escape", "log=%4", std::nullopt},
      {"semicolon skips the pair", "log=a;b&log=ok", "ok"},
      {"empty pairs", "&&log=x&", "x"},
      {"name is exact", "logs=1&Log=2", std::nullopt},
      {"binary bytes", "log=%00%FF", std::string("\0\xFF", 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstUrlEncodedValue(c.body, "log"), c.expected) << c.name;
  }
}

TEST(PhpFormBodyTest, FormKindOfContentType) {
  struct Case {
    const char* contentType;
    FormKind expected;
  };
  const Case cases[] = {
      {"application/x-www-form-urlencoded", FormKind::kUrlEncoded},
      {"Application/X-WWW-Form-URLEncoded; charset=UTF-8", FormKind::kUrlEncoded},
      {"multipart/form-data; boundary=xyz", FormKind::kMultipart},
      {" multipart/form-data ;boundary=xyz", FormKind::kMultipart},
      {"application/json", FormKind::kNone},
      {"text/plain", FormKind::kNone},
      {"", FormKind::kNone},
      {"multipart/mixed; boundary=x", FormKind::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormKindOf(c.contentType), c.expected) << c.contentType;
  }
}

}  // namespace
}  // namespace kiv::processor
