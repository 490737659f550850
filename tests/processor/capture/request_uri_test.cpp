#include "processor/capture/request_uri.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::processor {
namespace {

TEST(RequestUriTest, WritesTargetsBack) {
  struct Case {
    std::string target;
    bool connect;
    std::string url;
    std::string host;
  };
  const Case cases[] = {
      {"/shop/item?id=7", false, "/shop/item?id=7", ""},
      {"/", false, "/", ""},
      {"*", false, "*", ""},
      {"HTTP://Example.COM:8080/a/b?x=1", false, "http://Example.COM:8080/a/b?x=1",
       "Example.COM:8080"},
      {"http://example.com", false, "http://example.com", "example.com"},
      {"http://example.com?q", false, "http://example.com?q", "example.com"},
      {"https://user@example.com/p", false, "https://user@example.com/p", "example.com"},
      // The password never reaches the record.
      {"https://user:secret@example.com/p", false, "https://user:xxxxx@example.com/p",
       "example.com"},
      {"http://[2001:db8::1]:8080/x", false, "http://[2001:db8::1]:8080/x", "[2001:db8::1]:8080"},
      {"http://[fe80::1%25eth0]/", false, "http://[fe80::1%25eth0]/", "[fe80::1%eth0]"},
      {"mailto:someone@example.com", false, "mailto:someone@example.com", ""},
      {"example.com:443", true, "//example.com:443", "example.com:443"},
      {"/tunnel", false, "/tunnel", ""},
      // Query as received, even when it is not validly encoded.
      {"/s?q=a b%zz&x=\xc3\xa9", false, "/s?q=a b%zz&x=\xc3\xa9", ""},
      {"/path?", false, "/path?", ""},
      {"/a??b", false, "/a??b", ""},
      {"/a?b?", false, "/a?b?", ""},
      // Valid encodings are kept as sent, lower-case hex included.
      {"/a%2fb%c3%a9", false, "/a%2fb%c3%a9", ""},
      {"/a:b@c;d=e,f!$&'()*+[x]", false, "/a:b@c;d=e,f!$&'()*+[x]", ""},
      // Otherwise the path is encoded anew with upper-case hex.
      {"/caf\xc3\xa9", false, "/caf%C3%A9", ""},
      {"/a b", false, "/a%20b", ""},
      {"/x\"y<z>{|}", false, "/x%22y%3Cz%3E%7B%7C%7D", ""},
      {"/a%2fb\xff", false, "/a/b%FF", ""},
      {"/a#frag", false, "/a%23frag", ""},
      {"//double/slash", false, "//double/slash", ""},
  };
  for (const Case& c : cases) {
    const auto uri = RequestUri::Parse(c.target, c.connect);
    ASSERT_TRUE(uri.has_value()) << c.target << ": " << uri.error().text;
    EXPECT_EQ(uri->String(), c.url) << c.target;
    EXPECT_EQ(uri->Host(), c.host) << c.target;
  }
}

TEST(RequestUriTest, RejectsBadTargets) {
  struct Case {
    std::string target;
    bool connect;
    std::string error;
  };
  const Case cases[] = {
      {"index.html", false, "parse index.html: invalid URI for request"},
      {"", false, "parse : empty url"},
      {":foo", false, "parse :foo: missing protocol scheme"},
      {"/a%zzb", false, "parse /a%zzb: invalid URL escape \"%zz\""},
      {"/a%4", false, "parse /a%4: invalid URL escape \"%4\""},
      {"/a%", false, "parse /a%: invalid URL escape \"%\""},
      {"/a\x01", false, "parse /a\x01: net/url: invalid control character in URL"},
      {"/a\x7f", false, "parse /a\x7f: net/url: invalid control character in URL"},
      {"/a\tb", false, "parse /a\tb: net/url: invalid control character in URL"},
      {"http://exa{mple.com/", false,
       "parse http://exa{mple.com/: invalid character \"{\" in host name"},
      {"http://example.com:80x/", false,
       "parse http://example.com:80x/: invalid port \":80x\" after host"},
      {"http://[::1/", false, "parse http://[::1/: missing ']' in host"},
      {"http://%41.com/", false, "parse http://%41.com/: invalid URL escape \"%41\""},
      {"http://us er@h/", false, "parse http://us er@h/: net/url: invalid userinfo"},
      {"%zz:443", true, "parse http://%zz:443: invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    const auto uri = RequestUri::Parse(c.target, c.connect);
    ASSERT_FALSE(uri.has_value()) << c.target;
    EXPECT_EQ(uri.error().text, c.error) << c.target;
  }
}

}  // namespace
}  // namespace kiv::processor
