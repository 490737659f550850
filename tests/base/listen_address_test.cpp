/*
 * Checks ParseListenAddress on accepted and refused texts, and the String method that turns an
 * address back into text.
 */
#include "base/listen_address.h"

#include <gtest/gtest.h>

namespace kiv::base {
namespace {

// An empty host is allowed, but the port is required: digits only, from 0 to 65535, so "+80" is
// refused. An IPv6 host needs brackets, since in "::1:80" the port's colon cannot be told from the
// others.
TEST(ListenAddressTest, Forms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:9111", true, "127.0.0.1", 9111},
      {":9100", true, "", 9100},
      {"[::1]:80", true, "::1", 80},
      {"localhost:65535", true, "localhost", 65535},
      {"localhost", false, "", 0},
      {"::1:80", false, "", 0},
      {"[::1:80", false, "", 0},
      {"[]:80", false, "", 0},
      {"[::g]:80", false, "", 0},
      {"/tmp/x:80", false, "", 0},
      {"h:+80", false, "", 0},
      {"host:0", true, "host", 0},
      {"host:65536", false, "", 0},
      {"host:80x", false, "", 0},
      {"host:http", false, "", 0},
      {"host:", false, "", 0},
      {"9111", false, "", 0},
      {"a b:80", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseListenAddress(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(ListenAddressTest, TextForm) {
  EXPECT_EQ((ListenAddress{"", 9111}).String(), ":9111");
  // The host is stored without brackets, and String puts them back so the text can be parsed
  // again.
  EXPECT_EQ((ListenAddress{"::1", 80}).String(), "[::1]:80");
  EXPECT_EQ((ListenAddress{"127.0.0.1", 0}).String(), "127.0.0.1:0");
}

}  // namespace
}  // namespace kiv::base
