#include "processor/capture/process_http.h"

#include <gtest/gtest.h>

#include <string>

#include "processor/capture/request_head.h"

namespace kiv::processor {
namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

data::Request fromPacket() {
  data::Request r;
  r.IpSrc = "192.0.2.10";
  r.IpDst = "198.51.100.20";
  r.PortSrc = 40000;
  r.PortDst = 80;
  r.TcpSeq = 42;
  r.CreatedAt = 1'700'000'000'123'456'000;
  return r;
}

TEST(ProcessHTTPTest, FillsTheRecordFromTheHead) {
  struct Case {
    std::string name;
    std::string payload;
    data::Request want;  // only the fields processHTTP sets; the packet's are added below
  };
  const auto want = [](auto fill) {
    data::Request r = fromPacket();
    r.Source = r.IpSrc;
    fill(r);
    return r;
  };
  const Case cases[] = {
      {"simple get", "GET /shop/item?id=7 HTTP/1.1\r\nHost: shop.example\r\n\r\n",
       want([](data::Request& r) {
         r.Url = "/shop/item?id=7";
         r.Method = "GET";
         r.Host = r.Origin = "shop.example";
         r.Protocol = "HTTP/1.1";
       })},
      {"every header field",
       "POST /login HTTP/1.1\r\n"
       "Host: shop.example\r\n"
       "Referer: https://shop.example/\r\n"
       "Connection: keep-alive\r\n"
       "X-Forwarded-For: 203.0.113.9, 10.0.0.1\r\n"
       "X-Real-IP: 192.0.2.1\r\n"
       "X-Requested-With: XMLHttpRequest\r\n"
       "Accept-Encoding: gzip, br\r\n"
       "Accept-Language: de-CH\r\n"
       "User-Agent: Mozilla/5.0 (X11)\r\n"
       "Accept: text/html\r\n"
       "Cookie: a=1; b=2\r\n"
       "Via: 1.1 proxy\r\n"
       "Content-Length: 11\r\n"
       "\r\n"
       "user=x&pw=y",
       want([](data::Request& r) {
         r.Url = "/login";
         r.Method = "POST";
         r.Host = r.Origin = "shop.example";
         r.Protocol = "HTTP/1.1";
         r.Referer = "https://shop.example/";
         r.Connection = "keep-alive";
         r.XForwardedFor = "203.0.113.9, 10.0.0.1";
         r.XRealIP = "192.0.2.1";
         r.XRequestedWith = "XMLHttpRequest";
         r.AcceptEncoding = "gzip, br";
         r.AcceptLanguage = "de-CH";
         r.UserAgent = "Mozilla/5.0 (X11)";
         r.Accept = "text/html";
         r.Cookie = "a=1; b=2";
       })},
      {"absolute target wins over the Host header",
       "GET http://Origin.example:8080/a?b=1 HTTP/1.1\r\nHost: other.example\r\n\r\n",
       want([](data::Request& r) {
         r.Url = "http://Origin.example:8080/a?b=1";
         r.Method = "GET";
         r.Host = r.Origin = "Origin.example:8080";
         r.Protocol = "HTTP/1.1";
       })},
      {"connect authority", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       want([](data::Request& r) {
         r.Url = "//example.com:443";
         r.Method = "CONNECT";
         r.Host = r.Origin = "example.com:443";
         r.Protocol = "HTTP/1.1";
       })},
      {"options star", "OPTIONS * HTTP/1.1\r\nHost: a.example\r\nUser-Agent: probe\r\n\r\n",
       want([](data::Request& r) {
         r.Url = "*";
         r.Method = "OPTIONS";
         r.Host = r.Origin = "a.example";
         r.Protocol = "HTTP/1.1";
         r.UserAgent = "probe";
       })},
      {"http/1.0 without host, method case kept", "get /x HTTP/1.0\r\nAccept: */*\r\n\r\n",
       want([](data::Request& r) {
         r.Url = "/x";
         r.Method = "get";
         r.Protocol = "HTTP/1.0";
         r.Accept = "*/*";
       })},
      {"bare line feeds, odd header case, first of repeated headers",
       "GET /p HTTP/1.1\nhost: h.example\nx-real-ip: 192.0.2.1\nX-FORWARDED-FOR: 203.0.113.1\n"
       "X-Forwarded-For: 203.0.113.2\nREFERER: r1\nReferer: r2\n\n",
       want([](data::Request& r) {
         r.Url = "/p";
         r.Method = "GET";
         r.Host = r.Origin = "h.example";
         r.Protocol = "HTTP/1.1";
         r.XRealIP = "192.0.2.1";
         r.XForwardedFor = "203.0.113.1";
         r.Referer = "r1";
       })},
      {"true-client-ip overrides x-forwarded-for",
       "GET / HTTP/1.1\r\nTrue-Client-IP: 198.51.100.7\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n",
       want([](data::Request& r) {
         r.Url = "/";
         r.Method = "GET";
         r.Protocol = "HTTP/1.1";
         r.XForwardedFor = "198.51.100.7";
       })},
      {"folded header, blanks around values, colon-first line skipped",
       "GET / HTTP/1.1\r\nUser-Agent:  first\r\n \tsecond  \r\n\tthird\r\n: nameless\r\n"
       "Accept:\t*/* \t\r\n\r\n",
       want([](data::Request& r) {
         r.Url = "/";
         r.Method = "GET";
         r.Protocol = "HTTP/1.1";
         r.UserAgent = "first second third";
         r.Accept = "*/*";
       })},
      {"non-token header name is not canonicalised",
       "GET / HTTP/1.1\r\nUser Agent: spaced\r\nuser-agent: real\r\n\r\n",
       want([](data::Request& r) {
         r.Url = "/";
         r.Method = "GET";
         r.Protocol = "HTTP/1.1";
         r.UserAgent = "real";
       })},
      {"raw bytes above 127 are encoded in Url", "GET /caf\xc3\xa9?q=\xc3\xa9 HTTP/1.1\r\n\r\n",
       want([](data::Request& r) {
         r.Url = "/caf%C3%A9?q=\xc3\xa9";
         r.Method = "GET";
         r.Protocol = "HTTP/1.1";
       })},
      {"cut body has no effect",
       "POST /up HTTP/1.1\r\nContent-Length: 5000\r\nHost: h\r\n\r\npartial bo",
       want([](data::Request& r) {
         r.Url = "/up";
         r.Method = "POST";
         r.Host = r.Origin = "h";
         r.Protocol = "HTTP/1.1";
       })},
      {"chunked hides Content-Length; same lengths twice are fine",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nContent-Length: x\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       want([](data::Request& r) {
         r.Url = "/a";
         r.Method = "POST";
         r.Protocol = "HTTP/1.1";
       })},
      {"repeated equal content lengths",
       "PUT /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length:  3\r\n\r\nabc",
       want([](data::Request& r) {
         r.Url = "/a";
         r.Method = "PUT";
         r.Protocol = "HTTP/1.1";
       })},
      {"transfer-encoding ignored for http/1.0",
       "POST /a HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", want([](data::Request& r) {
         r.Url = "/a";
         r.Method = "POST";
         r.Protocol = "HTTP/1.0";
       })},
      {"other versions", "GET / HTTP/2.15\r\n\r\n", want([](data::Request& r) {
         r.Url = "/";
         r.Method = "GET";
         r.Protocol = "HTTP/2.15";
       })},
  };
  for (const Case& c : cases) {
    data::Request r = fromPacket();
    const auto st = processHTTP(r, bytes(c.payload));
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().text;
    EXPECT_EQ(r, c.want) << c.name << "\n got: " << r.String() << "\nwant: " << c.want.String();
  }
}

TEST(ProcessHTTPTest, ReportsEveryReaderFailure) {
  struct Case {
    std::string name;
    std::string payload;
    std::string error;  // after "Failed to parse HTTP header: "
  };
  const Case cases[] = {
      {"head cut before its empty line", "GET / HTTP/1.1\r\nHost: a\r\nUser-Agent: b\r\n",
       "unexpected EOF"},
      {"head cut inside a header line", "GET / HTTP/1.1\r\nHost: a\r\nUser-Agent: bro",
       "unexpected EOF"},
      {"head cut inside a header name", "GET / HTTP/1.1\r\nHost: a\r\nUser-Ag", "unexpected EOF"},
      {"head cut inside a folded value", "GET / HTTP/1.1\r\nHost: a\r\nUser-Agent: b\r\n c",
       "unexpected EOF"},
      {"request line only, no line end", "GET /a/very/long/path/that/was/cut/by/the/snap HTTP/1.1",
       "unexpected EOF"},
      {"continuation segment of a body", "d=continued&form=data%20of%20a%20body that-continues\r\n",
       "malformed HTTP request \"d=continued&form=data%20of%20a%20body that-continues\""},
      {"response status line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "invalid method \"HTTP/1.1\""},
      {"empty method", " / HTTP/1.1\r\n\r\n", "invalid method \"\""},
      {"bad version", "GET / HTTP/1.1x\r\n\r\n", "malformed HTTP version \"HTTP/1.1x\""},
      {"version with blanks", "GET / HTTP/1.1 extra\r\n\r\n",
       "malformed HTTP version \"HTTP/1.1 extra\""},
      {"version number too big", "GET / HTTP/1000001.0\r\n\r\n",
       "malformed HTTP version \"HTTP/1000001.0\""},
      {"target neither star, absolute nor path", "GET index.html HTTP/1.1\r\n\r\n",
       "parse index.html: invalid URI for request"},
      {"bad percent escape", "GET /a%zz HTTP/1.1\r\n\r\n",
       "parse /a%zz: invalid URL escape \"%zz\""},
      {"control character in target", "GET /a\x01 HTTP/1.1\r\n\r\n",
       "parse /a\x01: net/url: invalid control character in URL"},
      {"header line without colon", "GET / HTTP/1.1\r\nHost: a\r\nbroken line\r\n\r\n",
       "malformed MIME header line: broken line"},
      {"first header line starts with a blank", "GET / HTTP/1.1\r\n Host: a\r\n\r\n",
       "malformed MIME header initial line:  Host: a"},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: 12a\r\n\r\n",
       "bad Content-Length \"12a\""},
      {"negative content length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       "bad Content-Length \"-1\""},
      {"differing content lengths",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "http: message cannot contain multiple Content-Length headers; got [\"1\" \"2\"]"},
      {"unsupported transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "unsupported transfer encoding \"gzip\""},
      {"more than one transfer coding",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "too many transfer encodings [\"chunked\" \"chunked\"]"},
  };
  for (const Case& c : cases) {
    data::Request r = fromPacket();
    const auto st = processHTTP(r, bytes(c.payload));
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().text, "Failed to parse HTTP header: " + c.error) << c.name;
  }
}

TEST(HeaderNameIsTest, MatchesWhatTheCanonicalFormWouldMatch) {
  const struct {
    std::string sent, canonical;
    bool match;
  } cases[] = {
      {"x-real-ip", "X-Real-Ip", true},    {"X-REAL-IP", "X-Real-Ip", true},
      {"X-Real-IP", "X-Real-Ip", true},    {"true-client-ip", "True-Client-Ip", true},
      {"X-Real-IP ", "X-Real-Ip", false},  // a blank is no token character: kept as sent
      {"User Agent", "User-Agent", false}, {"X_Real_Ip", "X-Real-Ip", false},
      {"\xc3\xa9", "Host", false},         {"", "Host", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeaderNameIs(c.sent, c.canonical), c.match) << c.sent;
  }
}

}  // namespace
}  // namespace kiv::processor
