#include "base/listen_address.h"

#include <gtest/gtest.h>

namespace kiv::base {
namespace {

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
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:80x", false, "", 0},
      {"host:", false, "", 0},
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

}  // namespace
}  // namespace kiv::base
