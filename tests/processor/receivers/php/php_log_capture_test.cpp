#include "processor/receivers/php/php_log_capture.h"

#include <gtest/gtest.h>

namespace kiv::processor {
namespace {

// Any value selects the endpoint; only a listen address also says where it listens. The forms
// of a listen address are base::ParseListenAddress's.
TEST(PhpListenAddressTest, ListensWhereTheOptionSaysOrOnThePortOfOld) {
  struct Case {
    const char* name;
    const char* option;
    base::ListenAddress expected;
  };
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
      {"ipv6 without brackets", "::1:9111", {"", 9111}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PhpListenAddress(c.option), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kiv::processor
