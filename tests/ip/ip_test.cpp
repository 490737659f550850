/*
 * Checks how raw address bytes are matched against a fixed list of private networks. Text goes
 * through ParseAddress, and the resulting bytes go to both Network, which yields the matching
 * range or nothing, and IsPrivate, which must agree with it. Each test builds its own classifier,
 * so they share no state.
 */
#include "ip/ip.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ip/address.h"

namespace kiv::ip {
namespace {

TEST(IPTest, ListHoldsTheFiveNetworksInOrder) {
  const IP classifier = NewIP();
  std::vector<std::string> names;
  for (const IPNet& net : classifier.PrivateNetworks()) names.push_back(net.String());
  EXPECT_EQ(names, (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                             "fd00::/8", "127.0.0.0/8"}));
  // Sizes count address bytes; index 3 is fd00::/8, the one IPv6 entry.
  EXPECT_EQ(classifier.PrivateNetworks()[0].size, 4);
  EXPECT_EQ(classifier.PrivateNetworks()[3].size, 16);
}

TEST(IPTest, ClassifiesAddresses) {
  struct Case {
    std::string address;
    std::string network;  // empty: not private
  };
  // Several cases sit on range edges: a /12 fixes the top four bits of the second byte, so 172.16
  // to 172.31 match while 172.15 and 172.32 do not.
  const Case cases[] = {
      {"10.1.2.3", "10.0.0.0/8"},
      {"10.255.255.255", "10.0.0.0/8"},
      {"172.31.255.255", "172.16.0.0/12"},
      {"172.16.0.0", "172.16.0.0/12"},
      {"172.32.0.1", ""},
      {"172.15.255.255", ""},
      {"192.168.0.1", "192.168.0.0/16"},
      {"192.169.0.1", ""},
      {"127.0.0.1", "127.0.0.0/8"},
      {"169.254.1.1", ""},
      {"8.8.8.8", ""},
      {"11.0.0.1", ""},
      {"::ffff:10.1.2.3", "10.0.0.0/8"},
      {"::ffff:127.0.0.1", "127.0.0.0/8"},
      {"::ffff:8.8.8.8", ""},
      {"fd12::1", "fd00::/8"},
      {"fdff:ffff::1", "fd00::/8"},
      {"fc00::1", ""},
      {"fe80::1", ""},
      {"::1", ""},
      // 16 bytes that are not IPv4-mapped never match an IPv4 network.
      {"::a01:203", ""},
      {"2001:db8::1", ""},
  };
  const IP classifier = NewIP();
  for (const Case& c : cases) {
    const auto addr = ParseAddress(c.address);
    ASSERT_TRUE(addr.has_value()) << c.address;
    const auto net = classifier.Network(addr->Bytes());
    // No match becomes the empty string, the same marker the table uses.
    EXPECT_EQ(net ? net->String() : "", c.network) << c.address;
    EXPECT_EQ(classifier.IsPrivate(addr->Bytes()), !c.network.empty()) << c.address;
  }
}

TEST(IPTest, AbsentOrOddLengthAddressIsNotPrivate) {
  const IP classifier = NewIP();
  EXPECT_FALSE(classifier.IsPrivate({}));
  EXPECT_FALSE(classifier.Network({}).has_value());
  const std::uint8_t three[3] = {10, 0, 0};
  EXPECT_FALSE(classifier.IsPrivate(three));
  // Four bytes that would match fd00::/8 by their first byte are still IPv4.
  const std::uint8_t fd4[4] = {0xfd, 0, 0, 1};
  EXPECT_FALSE(classifier.IsPrivate(fd4));
}

}  // namespace
}  // namespace kiv::ip
