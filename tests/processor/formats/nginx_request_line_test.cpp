// The nginx request line: method, URL and protocol, the direct split proven identical to the
// pattern over generated request values.

#include "processor/formats/nginx_request_line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/format.h"

namespace kiv::processor {
namespace {

struct Parts {
  std::string method, url, protocol;
  bool operator==(const Parts&) const = default;
};

std::optional<Parts> partsOf(const std::expected<NginxRequestLine, base::Error>& r) {
  if (!r) return std::nullopt;
  return Parts{std::string(r->Method), std::string(r->Url), std::string(r->Protocol)};
}

TEST(NginxRequestLineTest, SplitsOrRejects) {
  struct Case {
    std::string request;
    std::optional<Parts> expected;  // nullopt: rejected
  };
  const std::vector<Case> cases = {
      {"GET /index.html HTTP/1.1", Parts{"GET", "/index.html", "HTTP/1.1"}},
      {"POST  /a b  c\tHTTP/2.0", Parts{"POST", "/a b  c", "HTTP/2.0"}},
      {"GET /x\xff\xfe HTTP/10.11", Parts{"GET", "/x\xff\xfe", "HTTP/10.11"}},
      // The URL is as short as possible, so it may be a single blank between two blanks.
      {"GET   HTTP/1.1", Parts{"GET", " ", "HTTP/1.1"}},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"get /a HTTP/1.1", std::nullopt},
      {"GET /a HTTP/1.", std::nullopt},
      {"GET /a HTTP/1.1 ", std::nullopt},
      {"GET /a\nb HTTP/1.1", std::nullopt},
      {"GET HTTP/1.1", std::nullopt},
      {"GET/a HTTP/1.1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.request));
    auto got = ParseNginxRequestLine(c.request);
    EXPECT_EQ(partsOf(got), c.expected);
    EXPECT_EQ(partsOf(ParseNginxRequestLineByPattern(c.request)), c.expected);
    if (!c.expected) {
      EXPECT_EQ(got.error().text, "reqData is too short: 0 instead of 4");
    }
  }
}

TEST(NginxRequestLineTest, DirectSplitMatchesThePattern) {
  // Mostly method, white space, URL, white space, protocol, each drawn from good and bad
  // pieces; sometimes any mix of all of them.
  const std::vector<std::string> methods = {"GET", "POST", "get", "G1", "", "-"};
  const std::vector<std::string> spaces = {" ", "  ", "\t", "\r", "\n", "", " \f"};
  const std::vector<std::string> urls = {"/a", "/a b", "x",  "-",        "\xff", ".",
                                         "1",  " ",    "\n", "HTTP/1.1", "H"};
  const std::vector<std::string> protocols = {"HTTP/1.1", "HTTP/2.0", "HTTP/1.",   "HTTP/11.22",
                                              "HTTP/",    "http/1.1", "HTTP/1.1 ", "1.1"};
  std::mt19937 rng(99);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  int accepted = 0;
  const int total = 200000;
  for (int i = 0; i < total; ++i) {
    std::string request;
    if (rng() % 5 == 0) {
      for (int k = static_cast<int>(rng() % 6); k >= 0; --k) {
        request += pick({pick(methods), pick(spaces), pick(urls), pick(protocols)});
      }
    } else {
      request = pick(methods) + pick(spaces);
      for (int k = static_cast<int>(rng() % 3); k >= 0; --k) request += pick(urls);
      request += pick(spaces) + pick(protocols);
    }
    SCOPED_TRACE(base::Quote(request));
    auto direct = partsOf(ParseNginxRequestLine(request));
    ASSERT_EQ(direct, partsOf(ParseNginxRequestLineByPattern(request)));
    if (direct) ++accepted;
  }
  EXPECT_GT(accepted, total / 20);
  EXPECT_LT(accepted, total * 9 / 10);
}

}  // namespace
}  // namespace kiv::processor
