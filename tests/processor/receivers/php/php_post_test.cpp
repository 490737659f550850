// The endpoint as posters see it: posts over a real loopback socket to an endpoint serving in
// the test, and what comes back (status, body) and what is queued (the record).

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <string>
#include <vector>

#include "base/metrics.h"
#include "running_endpoint.h"
#include "server_variables_fixture.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

// The text must not occur in a part's value after a line break and two dashes, or the part would
// end there.
constexpr const char* kBoundary = "----kivBoundary7MA4YWxkTrZu0gW";

// Each pair is the text after "form-data; " and the value of the part. A pair of name="x" and 1
// becomes a delimiter line, the Content-Disposition header, an empty line and 1.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& parts,
                      bool closed = true) {
  std::string out;
  for (const auto& [disposition, value] : parts) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; " + disposition +
           "\r\n\r\n" + value + "\r\n";
  }
  // Without this last delimiter the body stops after the final part, like an upload that was cut
  // off.
  if (closed) out += std::string("--") + kBoundary + "--\r\n";
  return out;
}

std::string MultipartType() { return std::string("multipart/form-data; boundary=") + kBoundary; }

// Starts from the record of the unchanged members, so a case spells out just the fields that
// differ. The parameter is a plain function pointer, so the lambdas passed here cannot capture
// anything.
data::Request Changed(void (*change)(data::Request&)) {
  data::Request r = BaseRecord();
  change(r);
  return r;
}

// An absent reply or record is not compared, whereas a reply of "" demands an empty body.
struct PostCase {
  std::string name;
  std::string path;
  std::string contentType;
  std::string body;
  int status;
  std::optional<std::string> reply;     // the exact body, when given
  std::optional<data::Request> record;  // the record of a 200, when given
};

// The cases separate two kinds of refusal. A log text that is not a whole JSON object gets 422
// with an error message, and a missing or empty log counts as cut-short JSON. An object with a
// required member missing or a string member of the wrong type gets 500 with an empty body; so
// does null.
std::vector<PostCase> Cases() {
  // With takes the new value as raw JSON text, so "443" in its own quotes is sent as a string and
  // a bare 443 as a number.
  const Members base = BaseMembers();
  // Fractions are cut off and not rounded: 8080.9 is recorded as 8080 and 51234.99 as 51234. The
  // latter is the base value, as is the time without its .75, so only PortDst is listed as
  // changed.
  std::vector<PostCase> cases = {
      {"all members", "/php", kForm, Form(Json(base)), 200, kBaseReply, BaseRecord()},
      {"numbers with fractions", "/php", kForm,
       Form(Json(With(With(With(base, "SERVER_PORT", "8080.9"), "REMOTE_PORT", "51234.99"),
                      "REQUEST_TIME", "1572950408.75"))),
       200, std::nullopt, Changed([](data::Request& r) { r.PortDst = 8080; })},
      {"numbers sent as strings", "/php", kForm,
       Form(Json(With(With(With(base, "SERVER_PORT", R"("443")"), "REMOTE_PORT", R"("1")"),
                      "REQUEST_TIME", R"("1572950408")"))),
       200, std::nullopt, Changed([](data::Request& r) {
         // Numbers sent as text are not refused: the post succeeds and the fields become 0, the
         // same as when the members are absent.
         r.PortSrc = 0;
         r.PortDst = 0;
         r.CreatedAt = 0;
       })},
      {"numbers absent", "/php", kForm,
       Form(Json(Without(Without(Without(base, "SERVER_PORT"), "REMOTE_PORT"), "REQUEST_TIME"))),
       200, std::nullopt, Changed([](data::Request& r) {
         r.PortSrc = 0;
         r.PortDst = 0;
         r.CreatedAt = 0;
       })},
      {"optional members absent", "/php", kForm,
       Form(Json(Without(Without(base, "HTTP_REFERER"), "HTTP_X_FORWARDED_FOR"))), 200,
       std::nullopt, Changed([](data::Request& r) {
         // An optional member may be left out, which gives an empty field, but once present it has
         // to be a string: null or a number is refused with 500.
         r.Referer.clear();
         r.XForwardedFor.clear();
       })},
      {"optional member not a string", "/php", kForm, Form(Json(With(base, "HTTP_REFERER", "1"))),
       500, "", std::nullopt},
      {"optional member null", "/php", kForm,
       Form(Json(With(base, "HTTP_X_FORWARDED_FOR", "null"))), 500, "", std::nullopt},
      {"required member a number", "/php", kForm, Form(Json(With(base, "REMOTE_ADDR", "1"))), 500,
       "", std::nullopt},
      {"log is null", "/php", kForm, Form("null"), 500, "", std::nullopt},
      {"log is empty", "/php", kForm, "log=", 422, R"({"error":"unexpected end of JSON input"})",
       std::nullopt},
      {"no log field", "/php", kForm, "other=1", 422, R"({"error":"unexpected end of JSON input"})",
       std::nullopt},
      {"empty body", "/php", kForm, "", 422, R"({"error":"unexpected end of JSON input"})",
       std::nullopt},
      {"log is an array", "/php", kForm, Form("[1,2]"), 422,
       R"({"error":"cannot unmarshal array into an object"})", std::nullopt},
      {"log is cut short", "/php", kForm, Form(R"({"REMOTE_ADDR":"1)"), 422,
       R"({"error":"unexpected end of JSON input"})", std::nullopt},
      {"raw JSON body", "/php", "application/json", Json(base), 422,
       R"({"error":"unexpected end of JSON input"})", std::nullopt},
      {"query parameters ignored", "/php?log=" + FormEscape(Json(base)), kForm, "log=", 422,
       R"({"error":"unexpected end of JSON input"})", std::nullopt},
      {"first log value used", "/php", kForm, Form(Json(base)) + "&log=%5B%5D", 200, kBaseReply,
       BaseRecord()},
      {"multipart", "/php", MultipartType(), Multipart({{R"(name="log")", Json(base)}}), 200,
       kBaseReply, BaseRecord()},
      {"multipart file part is no form value", "/php", MultipartType(),
       Multipart({{R"(name="log"; filename="log.json")", "[]"}, {R"(name="log")", Json(base)}}),
       200, kBaseReply, BaseRecord()},
      {"multipart cut after the log part", "/php", MultipartType(),
       Multipart({{R"(name="log")", Json(base)}, {R"(name="x")", "cut"}}, false), 200, kBaseReply,
       BaseRecord()},
      {"multipart without log", "/php", MultipartType(), Multipart({{R"(name="x")", "1"}}), 422,
       R"({"error":"unexpected end of JSON input"})", std::nullopt},
      {"large cookie", "/php", kForm,
       Form(Json(With(base, "HTTP_COOKIE", '"' + std::string(20000, 'c') + '"'))), 200,
       std::nullopt, Changed([](data::Request& r) { r.Cookie = std::string(20000, 'c'); })},
      {"unknown members echoed", "/php", kForm,
       Form(Json(With(With(With(base, "argv", R"([1,{"b":true,"a":null}])"), "A_EMPTY", "{}"),
                      "PHP_SELF", R"("/index.php")"))),
       200,
       R"({"A_EMPTY":{},"HTTP_ACCEPT":"*/*","HTTP_ACCEPT_ENCODING":"gzip",)"
       R"("HTTP_ACCEPT_LANGUAGE":"en","HTTP_CONNECTION":"keep-alive","HTTP_COOKIE":"a=1",)"
       R"("HTTP_REFERER":"https://ref.example/","HTTP_USER_AGENT":"curl/7.88",)"
       R"("HTTP_X_FORWARDED_FOR":"10.0.0.1","PHP_SELF":"/index.php","REMOTE_ADDR":"203.0.113.7",)"
       R"("REMOTE_PORT":51234,"REQUEST_METHOD":"GET","REQUEST_TIME":1572950408,)"
       R"("REQUEST_URI":"/shop?id=1","SERVER_ADDR":"198.51.100.2","SERVER_NAME":"shop.example",)"
       R"("SERVER_PORT":443,"SERVER_PROTOCOL":"HTTP/1.1","argv":[1,{"a":null,"b":true}]})",
       BaseRecord()},
      {"escaping and number forms in the reply", "/php", kForm,
       Form(R"({"REMOTE_ADDR":"203.0.113.7","SERVER_ADDR":"198.51.100.2",)"
            R"("REQUEST_URI":"/a?b=<i>&c=\u2028\u2029\"\\\n\u0001\u00e9",)"
            R"("REQUEST_METHOD":"GET","SERVER_NAME":"h","SERVER_PROTOCOL":"HTTP/1.1",)"
            R"("HTTP_USER_AGENT":"u","HTTP_CONNECTION":"c","HTTP_ACCEPT":"a",)"
            R"("HTTP_ACCEPT_ENCODING":"e","HTTP_ACCEPT_LANGUAGE":"l","HTTP_COOKIE":"k",)"
            R"("N1":1e21,"N2":1E-7,"N3":0.0000010,"N4":12345678901234567890,"N5":1.50,)"
            R"("N6":-0.0,"N7":100.0,"REQUEST_TIME":1.5e9,"SERVER_PORT":8.0809e3})"),
       200,
       R"({"HTTP_ACCEPT":"a","HTTP_ACCEPT_ENCODING":"e","HTTP_ACCEPT_LANGUAGE":"l",)"
       R"("HTTP_CONNECTION":"c","HTTP_COOKIE":"k","HTTP_USER_AGENT":"u",)"
       R"("N1":1e+21,"N2":1e-7,"N3":0.000001,"N4":12345678901234567000,"N5":1.5,"N6":-0,)"
       R"("N7":100,"REMOTE_ADDR":"203.0.113.7","REQUEST_METHOD":"GET","REQUEST_TIME":1500000000,)"
       R"("REQUEST_URI":"/a?b=\u003ci\u003e\u0026c=\u2028\u2029\"\\\n\u0001é",)"
       R"("SERVER_ADDR":"198.51.100.2","SERVER_NAME":"h","SERVER_PORT":8080.9,)"
       R"("SERVER_PROTOCOL":"HTTP/1.1"})",
       std::nullopt},
      {"trailing slash redirected", "/php/", kForm, Form(Json(base)), 307, std::nullopt,
       std::nullopt},
      {"other path", "/other", kForm, Form(Json(base)), 404, "404 page not found", std::nullopt},
  };
  // Every required member, missing.
  for (const char* name :
       {"REMOTE_ADDR", "SERVER_ADDR", "REQUEST_URI", "REQUEST_METHOD", "SERVER_NAME",
        "SERVER_PROTOCOL", "HTTP_USER_AGENT", "HTTP_CONNECTION", "HTTP_ACCEPT",
        "HTTP_ACCEPT_ENCODING", "HTTP_ACCEPT_LANGUAGE", "HTTP_COOKIE"}) {
    // Only one member is taken out at a time, so the 500 can have no other cause and each name is
    // shown to be required by itself.
    cases.push_back({std::string("missing ") + name, "/php", kForm, Form(Json(Without(base, name))),
                     500, "", std::nullopt});
  }
  return cases;
}

TEST(PhpPostTest, PostsGetTheirRepliesAndRecords) {
  // One endpoint serves all cases, so each round must take out the record it caused; one left
  // behind would be read as the result of the next case.
  RunningEndpoint endpoint;
  httplib::Client client("127.0.0.1", endpoint.Port());
  for (const PostCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // The counter runs on from case to case, so each case looks at the difference and not at the
    // total.
    const std::uint64_t rejectsBefore = base::Metrics::Get().Rejected.Value();
    const auto res = client.Post(c.path, c.body, c.contentType);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    // A post that is refused for what it carries counts as a rejected input.
    EXPECT_EQ(base::Metrics::Get().Rejected.Value() - rejectsBefore,
              c.status == 422 || c.status == 500 ? 1u : 0u);
    if (c.reply) {
      // Compared byte for byte, which fixes the order of the members and the way numbers are
      // written: 1e21 comes back as 1e+21, 1.50 as 1.5, and 12345678901234567890 as
      // 12345678901234567000, the precision of a double.
      EXPECT_EQ(res->body, *c.reply);
    }
    if (c.status == 200 || c.status == 422) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    }
    // The client does not follow redirects unless told to, so the 307 itself arrives here and no
    // second post is made.
    if (c.status == 307) {
      EXPECT_EQ(res->get_header_value("Location"), "/php");
    }
    // The record is queued before the reply is sent; only a 200 queues one.
    auto record = endpoint.Records().TryReceive();
    EXPECT_EQ(record.has_value(), c.status == 200);
    // A case that lists no record has still had its record taken out above; only the comparison is
    // skipped.
    if (record && c.record) {
      EXPECT_EQ(*record, *c.record);
    }
  }
  // The escaped text reaches the record as it was posted.
  const auto res = client.Post(
      "/php", Form(Json(With(BaseMembers(), "REQUEST_URI", R"("/a?b=<i>&c=\u2028\"")"))), kForm);
  ASSERT_TRUE(res);
  const auto record = endpoint.Records().TryReceive();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Url, "/a?b=<i>&c=\u2028\"");
}

// A known path with the wrong method is answered like an unknown path, with 404 and not 405.
TEST(PhpPostTest, OtherMethodsAreNotFound) {
  RunningEndpoint endpoint;
  httplib::Client client("127.0.0.1", endpoint.Port());
  const auto get = client.Get("/php");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
  EXPECT_EQ(get->body, "404 page not found");
  // The form is one that a POST would have accepted, so the method alone explains the refusal.
  const auto put = client.Put("/php", Form(Json(BaseMembers())), kForm);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 404);
  const auto del = client.Delete("/php");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 404);
  // Checked once at the end: none of the three requests may have queued anything.
  EXPECT_FALSE(endpoint.Records().TryReceive());
}

TEST(PhpPostTest, TraceLineGoesOutBeforeTheRecord) {
  // The server options stay at their defaults; only tracing is switched on.
  RunningEndpoint endpoint({}, /*trace=*/true);
  httplib::Client client("127.0.0.1", endpoint.Port());
  const auto res = client.Post("/php", Form(Json(BaseMembers())), kForm);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The logger has taken the line before the record was queued; the test's reader files it a
  // moment later.
  EXPECT_TRUE(endpoint.WaitForInfo("[203.0.113.7] /shop?id=1\n", 10s));
  // The line consists of the client address in brackets and the URI from the base members. Being
  // last, it also shows that nothing had been logged after it.
  EXPECT_EQ(endpoint.Info().back(), "[203.0.113.7] /shop?id=1\n");
  EXPECT_TRUE(endpoint.Records().TryReceive());
}

}  // namespace
}  // namespace kiv::testing
