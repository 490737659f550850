#include "ip/address.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::ip {
namespace {

TEST(AddressTest, ParsesAndFormats) {
  struct Case {
    std::string text;
    int size;             // 0: does not parse
    std::string written;  // text form of the parsed bytes
  };
  const Case cases[] = {
      {"192.0.2.1", 4, "192.0.2.1"},
      {"0.0.0.0", 4, "0.0.0.0"},
      {"255.255.255.255", 4, "255.255.255.255"},
      {"9.10.99.100", 4, "9.10.99.100"},
      {"101.110.199.200", 4, "101.110.199.200"},
      {"2001:db8::1", 16, "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", 16, "2001:db8::1"},
      {"::", 16, "::"},
      {"::1", 16, "::1"},
      {"1::", 16, "1::"},
      // A single zero group is not compressed; of two equal runs the first is.
      {"2001:db8:0:1:1:1:1:1", 16, "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", 16, "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", 16, "2001:db8::1:0:0:1"},
      {"fe80::0abc:1", 16, "fe80::abc:1"},
      // IPv4-mapped addresses are written as their IPv4 part.
      {"::ffff:10.1.2.3", 16, "10.1.2.3"},
      {"::ffff:a01:203", 16, "10.1.2.3"},
      // IPv4-compatible form is plain IPv6.
      {"::10.1.2.3", 16, "::a01:203"},
      {"", 0, ""},
      {"256.1.1.1", 0, ""},
      {"1.2.3", 0, ""},
      {"01.2.3.4", 0, ""},
      {" 1.2.3.4", 0, ""},
      {"1.2.3.4 ", 0, ""},
      {"fe80::1%eth0", 0, ""},
      {"[::1]", 0, ""},
      {"localhost", 0, ""},
      {"1:2:3:4:5:6:7:8:9", 0, ""},
      {std::string("1.2.3.4\0", 8), 0, ""},
  };
  for (const Case& c : cases) {
    const auto addr = ParseAddress(c.text);
    if (c.size == 0) {
      EXPECT_FALSE(addr.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(addr.has_value()) << c.text;
    EXPECT_EQ(addr->size, c.size) << c.text;
    EXPECT_EQ(FormatAddress(addr->Bytes()), c.written) << c.text;
  }
}

TEST(AddressTest, FormatsOnlyFourOrSixteenBytes) {
  const std::uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(FormatAddress(five), "");
  EXPECT_EQ(FormatAddress({}), "");
  EXPECT_FALSE(Address::FromBytes(five).has_value());
  const std::uint8_t four[4] = {203, 0, 113, 9};
  ASSERT_TRUE(Address::FromBytes(four).has_value());
  EXPECT_EQ(FormatAddress(Address::FromBytes(four)->Bytes()), "203.0.113.9");
  // Appended after what the text holds already.
  std::string text = "from ";
  AppendAddress(text, four);
  EXPECT_EQ(text, "from 203.0.113.9");
}

}  // namespace
}  // namespace kiv::ip
