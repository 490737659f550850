/*
 * Feeds PhpListenAddress a table of option texts and compares the host and port it returns. Text
 * that reads as host:port is taken as given; the other texts in the table yield the empty host and
 * port 9111 instead of an error.
 */
#include "processor/receivers/php/listen_address.h"

#include <gtest/gtest.h>

namespace kiv::processor {
namespace {

TEST(PhpListenAddressTest, ListensWhereTheOptionSaysOrOnThePortOfOld) {
  struct Case {
    const char* name;
    const char* option;
    ListenAddress expected;
  };
  // 65536 is one past the largest port. [::1]:9111 has the same port as the fallback, so only its
  // host shows that it was read.
  const Case cases[] = {
      {"ipv4 literal", "127.0.0.1:9200", {"127.0.0.1", 9200}},
      {"every interface", ":9200", {"", 9200}},
      {"bracketed ipv6", "[::1]:9111", {"::1", 9111}},
      {"host name", "localhost:8080", {"localhost", 8080}},
      {"any free port", "127.0.0.1:0", {"127.0.0.1", 0}},
      {"a word", "yes", {"", 9111}},
      {"true", "true", {"", 9111}},
      {"port alone", "9200", {"", 9111}},
      {"port too large", "127.0.0.1:65536", {"", 9111}},
      {"port not a number", "127.0.0.1:http", {"", 9111}},
      {"ipv6 without brackets", "::1:9111", {"", 9111}},
      {"bad ipv6 in brackets", "[::g]:9111", {"", 9111}},
      {"blank in host", "my host:9111", {"", 9111}},
      {"path in host", "/tmp/x:9111", {"", 9111}},
      {"signed port", "127.0.0.1:+80", {"", 9111}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PhpListenAddress(c.option), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kiv::processor
