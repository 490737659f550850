/*
 * Drives the incremental HTTP request reader as a connection would: append bytes, call Next until
 * it wants more, and answer a finished head with either ReadBody or Take. A table of good and bad
 * requests is read both whole and byte by byte, since the split of the bytes must not change the
 * outcome. Further tests cover several requests in one buffer, taking a head without its body, and
 * the text of responses.
 */
#include "processor/receivers/php/http_request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::processor {
namespace {

using Step = HttpRequestReader::Step;

// One request and where reading it ends. Cases that do not fail carry status 0, and those without
// a finished request leave path and body empty; these fillers are not compared.
struct ReadCase {
  const char* name;
  std::string input;
  Step last;         // the step once every byte has been given
  int status;        // with kFailed
  std::string path;  // with kRequest
  std::string body;  // with kRequest
};

// Reads input given whole and given one byte at a time: both must end alike.
Step readAll(HttpRequestReader& reader, const std::string& input, bool bytewise) {
  // Starting at kMore lets the bytewise loop below enter, and is also the result for empty input.
  Step step = Step::kMore;
  auto feed = [&](std::string_view piece) {
    reader.Append(piece);
    // One piece can complete a head and its body together, so Next is called again after each head
    // until it reports something else.
    for (;;) {
      step = reader.Next();
      if (step != Step::kHead) return;
      reader.ReadBody();
    }
  };
  if (!bytewise) {
    feed(input);
  } else {
    // Feeding stops at the first final step, so a refused request gets no further bytes and a
    // finished one is left for the caller to take.
    for (std::size_t i = 0; i < input.size() && step == Step::kMore; ++i) {
      feed(input.substr(i, 1));
    }
  }
  return step;
}

TEST(PhpHttpRequestReaderTest, ReadsRequestsAndRefusesWhatIsNone) {
  // Longer than the 8,192 bytes allowed for a request line. It is used without a line end, so the
  // reader must refuse it without waiting for one.
  const std::string longLine(9000, 'a');
  // The body limit is 33,554,432 bytes, and both ways of passing it by one byte are refused with
  // 413: a Content-Length of 33554433 and a chunk size of 2000001, which is the same number in
  // hexadecimal. For the request line at its limit, "GET /" and " HTTP/1.1" take 5 + 9 = 14 bytes,
  // which leaves 8192 - 14 for the path.
  const ReadCase cases[] = {
      {"no body", "GET /php HTTP/1.1\r\nHost: x\r\n\r\n", Step::kRequest, 0, "/php", ""},
      {"content length", "POST /php HTTP/1.1\r\nContent-Length: 5\r\n\r\nlog=1", Step::kRequest, 0,
       "/php", "log=1"},
      {"chunked",
       "POST /php HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3;x=y\r\nlog\r\n2\r\n=1\r\n0\r\nT: "
       "v\r\n\r\n",
       Step::kRequest, 0, "/php", "log=1"},
      {"escaped path and query", "POST /p%68p?log=1 HTTP/1.0\r\n\r\n", Step::kRequest, 0, "/php",
       ""},
      {"blank lines before", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", Step::kRequest, 0, "/", ""},
      {"body still coming", "POST /php HTTP/1.1\r\nContent-Length: 9\r\n\r\nlog", Step::kMore, 0,
       "", ""},
      {"head still coming", "POST /php HTTP/1.1\r\nHost: x\r\n", Step::kMore, 0, "", ""},
      {"unknown method", "BREW /pot HTTP/1.1\r\n\r\n", Step::kFailed, 400, "", ""},
      {"HTTP/2 request line", "GET / HTTP/2.0\r\n\r\n", Step::kFailed, 400, "", ""},
      {"two words", "GET /\r\n\r\n", Step::kFailed, 400, "", ""},
      {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", Step::kFailed, 400, "", ""},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", Step::kFailed, 400, "", ""},
      {"length too large", "POST / HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n", Step::kFailed,
       413, "", ""},
      {"length beyond numbers",
       "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", Step::kFailed, 413, "",
       ""},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       Step::kFailed, 400, "", ""},
      {"chunk without its line end", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab",
       Step::kFailed, 400, "", ""},
      {"chunks beyond the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2000001\r\n", Step::kFailed, 413, "",
       ""},
      {"request line too long", "GET /" + longLine, Step::kFailed, 414, "", ""},
      // 8,192 bytes before its CRLF: at the limit, also when the CR arrives alone.
      {"request line at the limit", "GET /" + std::string(8192 - 14, 'a') + " HTTP/1.1\r\n\r\n",
       Step::kRequest, 0, "/" + std::string(8192 - 14, 'a'), ""},
      {"header line too long", "GET / HTTP/1.1\r\nX: " + longLine + "\r\n\r\n", Step::kFailed, 400,
       "", ""},
      {"head too long", "GET / HTTP/1.1\r\n" + std::string(70000, 'a'), Step::kFailed, 400, "", ""},
  };
  for (const ReadCase& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? ", byte by byte" : ", whole"));
      // Each pass gets its own reader, so no bytes or failure carry over from the one before.
      HttpRequestReader reader;
      const Step step = readAll(reader, c.input, bytewise);
      ASSERT_EQ(step, c.last);
      if (step == Step::kFailed) {
        EXPECT_EQ(reader.FailedStatus(), c.status);
      }
      if (step == Step::kRequest) {
        // Take is called only after kRequest, when the body has been read in full and chunks have
        // been joined.
        const HttpRequest r = reader.Take();
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.body, c.body);
        EXPECT_TRUE(r.bodyRead);
      }
    }
  }
}

TEST(PhpHttpRequestReaderTest, PipelinedRequestsComeOneAfterTheOther) {
  HttpRequestReader reader;
  // Two complete requests and the start of a third arrive in one piece. Each needs its own round
  // of Next, ReadBody, Next and Take, and bytes after a request must stay held for the following
  // one.
  reader.Append(
      "POST /a HTTP/1.1\r\nContent-Length: 2\r\nX-Twice: 1\r\nx-twice:  2 \r\n\r\nab"
      "GET /b HTTP/1.1\r\n\r\nGET /c");
  ASSERT_EQ(reader.Next(), Step::kHead);
  // Lookup ignores letter case and returns the first of repeated headers.
  EXPECT_EQ(reader.Head().Header("x-TWICE"), "1");
  reader.ReadBody();
  ASSERT_EQ(reader.Next(), Step::kRequest);
  const HttpRequest a = reader.Take();
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.body, "ab");
  // Repeated headers stay separate, in the order and spelling received, with the blanks around
  // their values removed.
  EXPECT_EQ(a.headers, (HttpHeaders{{"Content-Length", "2"}, {"X-Twice", "1"}, {"x-twice", "2"}}));
  ASSERT_EQ(reader.Next(), Step::kHead);
  reader.ReadBody();
  ASSERT_EQ(reader.Next(), Step::kRequest);
  EXPECT_EQ(reader.Take().target, "/b");
  EXPECT_EQ(reader.Next(), Step::kMore);
  // The six bytes of the unfinished request line are kept for the next Append.
  EXPECT_EQ(reader.Held(), std::string("GET /c").size());
}

TEST(PhpHttpRequestReaderTest, AHeadAloneLeavesTheBodyUnread) {
  HttpRequestReader reader;
  reader.Append("POST /other HTTP/1.1\r\nContent-Length: 100\r\n\r\nsome");
  ASSERT_EQ(reader.Next(), Step::kHead);
  // Taking the request at kHead, without ReadBody, hands out the head alone, so a caller can
  // decide on the path before any body is read. The bodyRead flag then tells an unread body from
  // an empty one.
  const HttpRequest r = reader.Take();
  EXPECT_EQ(r.path, "/other");
  EXPECT_FALSE(r.bodyRead);
  EXPECT_TRUE(r.body.empty());
}

TEST(PhpHttpRequestReaderTest, ResponseText) {
  HttpResponse res;
  res.status = 200;
  res.contentType = "application/json; charset=utf-8";
  res.body = "{}";
  // A connection kept open announces its timeout and the number of requests left. When it closes,
  // as in the calls below, the Keep-Alive header is absent and those two arguments leave no trace.
  EXPECT_EQ(ResponseText(res, false, false, std::chrono::seconds(5), 99),
            "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n"
            "Content-Type: application/json; charset=utf-8\r\nKeep-Alive: timeout=5, max=99\r\n"
            "\r\n{}");
  HttpResponse redirect;
  redirect.status = 307;
  redirect.location = "/php";
  EXPECT_EQ(ResponseText(redirect, true, false, std::chrono::seconds(5), 0),
            "HTTP/1.1 307 Temporary Redirect\r\nConnection: close\r\nContent-Length: 0\r\n"
            "Location: /php\r\n\r\n");
  // The reply to a HEAD request keeps the Content-Length of 2 but leaves out the body itself.
  EXPECT_EQ(ResponseText(res, true, /*headRequest=*/true, std::chrono::seconds(5), 0),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n"
            "Content-Type: application/json; charset=utf-8\r\n\r\n");
}

}  // namespace
}  // namespace kiv::processor
