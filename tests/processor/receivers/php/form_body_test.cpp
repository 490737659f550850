/*
 * Checks how one named field is taken from a posted form, first through the URL-encoded and
 * multipart readers on their own, then through TakeFormField, which picks a reader by the
 * request's content type. FormKindOf is checked separately for the content types it tells apart.
 * The two readers report an absent field as no value, while TakeFormField gives an empty string.
 */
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
    // No value and an empty string differ here: "log" without an equals sign is present and empty,
    // while "a=1&b=2" has no such field.
    std::optional<std::string> expected;
  };
  // A pair with a bad escape or a semicolon is passed over without failing the body, so a later
  // good pair still supplies the value. The first good pair wins even when its value is empty, as
  // in "log=&log=x". The binary case gives its length because a leading zero byte would otherwise
  // end the string.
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

TEST(PhpFormBodyTest, FirstMultipartValue) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string> expected;
  };
  // The line break before a delimiter belongs to the delimiter, while breaks inside the content
  // stay: "a\r\nb\r\n--b--" yields "a\r\nb". A part counts only once its closing delimiter has
  // been seen, so a body cut after "abc" gives nothing. A part with a filename is skipped even
  // when its name matches, and the search goes on to the next part.
  const Case cases[] = {
      {"alone", "--b\r\nContent-Disposition: form-data; name=\"log\"\r\n\r\nabc\r\n--b--\r\n",
       "abc"},
      {"preamble and a second part",
       "pre\r\n--b\r\nContent-Disposition: form-data; name=x\r\n\r\n1\r\n--b\r\n"
       "content-disposition: form-data; name=\"log\"\r\nContent-Type: "
       "text/plain\r\n\r\na\r\nb\r\n--b--",
       "a\r\nb"},
      {"file part skipped",
       "--b\r\nContent-Disposition: form-data; name=\"log\"; filename=\"f\"\r\n\r\nfile\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"log\"\r\n\r\nfield\r\n--b--",
       "field"},
      {"first of two",
       "--b\r\nContent-Disposition: form-data; name=\"log\"\r\n\r\n1\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"log\"\r\n\r\n2\r\n--b--",
       "1"},
      {"part cut before its delimiter",
       "--b\r\nContent-Disposition: form-data; name=\"log\"\r\n\r\nabc", std::nullopt},
      {"part without headers", "--b\r\n\r\nx\r\n--b--", std::nullopt},
      {"filename is no name",
       "--b\r\nContent-Disposition: form-data; filename=\"log\"\r\n\r\nx\r\n--b--", std::nullopt},
      {"no boundary in the body", "log=1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstMultipartValue(c.body, "b", "log"), c.expected) << c.name;
  }
}

TEST(PhpFormBodyTest, TakeFormFieldByContentType) {
  struct Case {
    const char* contentType;
    const char* body;
    const char* expected;
  };
  // The quotes around the boundary are not part of it, so the body's delimiter is still "--b".
  // Without a boundary parameter the same body gives an empty string, as does a content type that
  // is no form.
  const Case cases[] = {
      {"application/x-www-form-urlencoded", "a=1&log=%7B%7D", "{}"},
      {"multipart/form-data; boundary=\"b\"",
       "--b\r\nContent-Disposition: form-data; name=\"log\"\r\n\r\n{}\r\n--b--", "{}"},
      {"multipart/form-data",
       "--b\r\nContent-Disposition: form-data; name=\"log\"\r\n\r\n{}\r\n--b--", ""},
      {"application/json", "log=1", ""},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    // The header name is in lower case here, so the lookup must not depend on the usual
    // "Content-Type" spelling.
    req.headers = {{"content-type", c.contentType}};
    req.body = c.body;
    EXPECT_EQ(TakeFormField(req, "log"), c.expected) << c.contentType;
  }
}

TEST(PhpFormBodyTest, FormKindOfContentType) {
  struct Case {
    const char* contentType;
    FormKind expected;
  };
  // Letter case, parameters and blanks around the type do not matter, but the type itself must
  // match in full: "multipart/mixed" is no form although it carries a boundary.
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
