#include "processor/capture/packet_decoder.h"

#include <gtest/gtest.h>
#include <pcap/dlt.h>

#include <string>

#include "frames.h"
#include "ip/address.h"

namespace kiv::processor {
namespace {

using namespace testing;

const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

struct Expected {
  std::string ipv4;     // "src>dst" or empty when absent
  std::string ipv6;     // same
  std::string tcp;      // "srcPort>dstPort seq" or empty when absent
  std::string payload;  // the TCP payload
  std::string error;    // DecodeError or empty
};

struct Case {
  std::string name;
  int linkType;
  Bytes frame;
  Expected want;
};

std::string pair(const std::optional<IPLayer>& layer) {
  if (!layer) return "";
  return ip::FormatAddress(layer->Src.Bytes()) + ">" + ip::FormatAddress(layer->Dst.Bytes());
}

void expectDecoded(const Case& c) {
  Packet p;
  p.Data = c.frame;
  DecodePacket(c.linkType, p);
  EXPECT_EQ(pair(p.IPv4), c.want.ipv4) << c.name;
  EXPECT_EQ(pair(p.IPv6), c.want.ipv6) << c.name;
  const std::string tcp = p.TCP ? std::to_string(p.TCP->SrcPort) + ">" +
                                      std::to_string(p.TCP->DstPort) + " " +
                                      std::to_string(p.TCP->Seq)
                                : "";
  EXPECT_EQ(tcp, c.want.tcp) << c.name;
  const auto payload = p.Payload();
  EXPECT_EQ(std::string(payload.begin(), payload.end()), c.want.payload) << c.name;
  EXPECT_EQ(p.DecodeError ? p.DecodeError : "", c.want.error) << c.name;
}

Bytes tcp4() { return IPv4("192.0.2.1", "198.51.100.2", 6, Tcp(40000, 80, 7, kGet)); }
Bytes tcp6() { return IPv6("2001:db8::1", "2001:db8::2", 6, Tcp(40000, 80, 7, kGet)); }

Bytes truncated(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

TEST(PacketDecoderTest, DecodesFramesOfEveryLinkType) {
  const Expected v4 = {"192.0.2.1>198.51.100.2", "", "40000>80 7", kGet, ""};
  const Expected v6 = {"", "2001:db8::1>2001:db8::2", "40000>80 7", kGet, ""};
  const Case cases[] = {
      {"ethernet ipv4", DLT_EN10MB, Ethernet(0x0800, tcp4()), v4},
      {"ethernet ipv6", DLT_EN10MB, Ethernet(0x86DD, tcp6()), v6},
      {"802.1Q tag", DLT_EN10MB, Ethernet(0x0800, tcp4(), {0x8100}), v4},
      {"802.1ad and 802.1Q tags", DLT_EN10MB, Ethernet(0x86DD, tcp6(), {0x88A8, 0x8100}), v6},
      {"QinQ 0x9100 tag", DLT_EN10MB, Ethernet(0x0800, tcp4(), {0x9100, 0x8100}), v4},
      {"linux cooked v1", DLT_LINUX_SLL, LinuxSll(0x0800, tcp4()), v4},
      {"linux cooked v1 ipv6", DLT_LINUX_SLL, LinuxSll(0x86DD, tcp6()), v6},
      {"linux cooked v2", DLT_LINUX_SLL2, LinuxSll2(0x0800, tcp4()), v4},
      {"linux cooked v2 ipv6", DLT_LINUX_SLL2, LinuxSll2(0x86DD, tcp6()), v6},
      {"bsd null little endian", DLT_NULL, BsdNull(2, tcp4(), true), v4},
      {"bsd null big endian", DLT_NULL, BsdNull(2, tcp4(), false), v4},
      {"bsd null ipv6 (freebsd)", DLT_NULL, BsdNull(28, tcp6(), true), v6},
      {"bsd null ipv6 (macos)", DLT_NULL, BsdNull(30, tcp6(), true), v6},
      {"bsd loop", DLT_LOOP, BsdLoop(2, tcp4()), v4},
      {"bsd loop ipv6 (openbsd)", DLT_LOOP, BsdLoop(24, tcp6()), v6},
      {"raw ipv4", DLT_RAW, tcp4(), v4},
      {"raw ipv6", DLT_RAW, tcp6(), v6},
      {"raw (file link type 101)", 101, tcp4(), v4},
      {"ipv4 link type", DLT_IPV4, tcp4(), v4},
      {"ipv6 link type", DLT_IPV6, tcp6(), v6},
      // Ethernet padding after a short datagram is not payload.
      {"ethernet padding after an ack",
       DLT_EN10MB,
       Concat({Ethernet(0x0800, IPv4("192.0.2.1", "198.51.100.2", 6, Tcp(80, 40000, 9, "", 0x10))),
               Bytes(6, 0)}),
       {"192.0.2.1>198.51.100.2", "", "80>40000 9", "", ""}},
      {"tcp options before the payload",
       DLT_EN10MB,
       Ethernet(0x0800, IPv4("192.0.2.1", "198.51.100.2", 6, Tcp(1, 2, 3, "data", 0x18, 12))),
       {"192.0.2.1>198.51.100.2", "", "1>2 3", "data", ""}},
      // A snapshot length cut keeps what was captured of the payload.
      {"payload cut by the snapshot length",
       DLT_EN10MB,
       truncated(Ethernet(0x0800, tcp4()), 14 + 20 + 20 + 5),
       {"192.0.2.1>198.51.100.2", "", "40000>80 7", kGet.substr(0, 5), ""}},
  };
  for (const Case& c : cases) expectDecoded(c);
}

TEST(PacketDecoderTest, NetworkLayersAndTheirLimits) {
  const Bytes seg = Tcp(5000, 8080, 0xfffffffe, kGet);
  const Case cases[] = {
      {"ipv6 inside ipv4 keeps both, ipv4 outer",
       DLT_RAW,
       IPv4("203.0.113.1", "203.0.113.2", 41, IPv6("2001:db8::a", "2001:db8::b", 6, seg)),
       {"203.0.113.1>203.0.113.2", "2001:db8::a>2001:db8::b", "5000>8080 4294967294", kGet, ""}},
      {"ipv4 inside ipv4: the outer addresses",
       DLT_RAW,
       IPv4("203.0.113.1", "203.0.113.2", 4, IPv4("10.0.0.1", "10.0.0.2", 6, seg)),
       {"203.0.113.1>203.0.113.2", "", "5000>8080 4294967294", kGet, ""}},
      {"ipv6 inside ipv6: the outer addresses",
       DLT_RAW,
       IPv6("2001:db8::1", "2001:db8::2", 41, IPv6("fd00::1", "fd00::2", 6, seg)),
       {"", "2001:db8::1>2001:db8::2", "5000>8080 4294967294", kGet, ""}},
      {"ipv6 extension headers",
       DLT_RAW,
       IPv6("2001:db8::1", "2001:db8::2", 0,
            IPv6Extension(43, IPv6Extension(60, IPv6Extension(6, seg)))),
       {"", "2001:db8::1>2001:db8::2", "5000>8080 4294967294", kGet, ""}},
      {"ipv6 atomic fragment is decoded",
       DLT_RAW,
       IPv6("2001:db8::1", "2001:db8::2", 44, IPv6Fragment(6, 0, seg)),
       {"", "2001:db8::1>2001:db8::2", "5000>8080 4294967294", kGet, ""}},
      {"ipv6 first fragment carries no tcp",
       DLT_RAW,
       IPv6("2001:db8::1", "2001:db8::2", 44, IPv6Fragment(6, 1, seg)),
       {"", "2001:db8::1>2001:db8::2", "", "", ""}},
      {"ipv6 later fragment carries no tcp",
       DLT_RAW,
       IPv6("2001:db8::1", "2001:db8::2", 44, IPv6Fragment(6, 185 << 3, seg)),
       {"", "2001:db8::1>2001:db8::2", "", "", ""}},
      {"ipv4 more-fragments flag",
       DLT_RAW,
       IPv4("192.0.2.1", "192.0.2.2", 6, seg, 0x2000),
       {"192.0.2.1>192.0.2.2", "", "", "", ""}},
      {"ipv4 fragment offset",
       DLT_RAW,
       IPv4("192.0.2.1", "192.0.2.2", 6, seg, 0x00b9),
       {"192.0.2.1>192.0.2.2", "", "", "", ""}},
      {"ipv4 don't-fragment is no fragment",
       DLT_RAW,
       IPv4("192.0.2.1", "192.0.2.2", 6, seg, 0x4000),
       {"192.0.2.1>192.0.2.2", "", "5000>8080 4294967294", kGet, ""}},
      {"udp has no tcp layer",
       DLT_RAW,
       IPv4("192.0.2.1", "192.0.2.2", 17, FromText("12345678")),
       {"192.0.2.1>192.0.2.2", "", "", "", ""}},
      {"arp frame has no ip layer",
       DLT_EN10MB,
       Ethernet(0x0806, Bytes(28, 0)),
       {"", "", "", "", ""}},
  };
  for (const Case& c : cases) expectDecoded(c);
}

TEST(PacketDecoderTest, DamagedFramesStopAtTheBrokenLayer) {
  Bytes badTcpOffset = tcp4();
  badTcpOffset[20 + 12] = 0x40;  // data offset 4 words: shorter than the header itself
  Bytes tcpOptionsPastEnd = tcp4();
  tcpOptionsPastEnd.resize(20 + 20);
  tcpOptionsPastEnd[20 + 12] = 0xF0;  // 60-byte header in a 20-byte segment
  tcpOptionsPastEnd[3] = 40;          // total length matching what is there
  Bytes badIhl = tcp4();
  badIhl[0] = 0x44;
  Bytes shortTotal = tcp4();
  shortTotal[2] = 0;
  shortTotal[3] = 19;
  Bytes extPastEnd = IPv6("2001:db8::1", "2001:db8::2", 0, Bytes{6, 200, 0, 0, 0, 0, 0, 0});
  const struct {
    std::string name;
    int linkType;
    Bytes frame;
    std::string ipv4, ipv6, error;
  } cases[] = {
      {"short ethernet", DLT_EN10MB, Bytes(13, 0), "", "", "Ethernet header truncated"},
      {"vlan tag cut", DLT_EN10MB, truncated(Ethernet(0x0800, {}, {0x8100}), 16), "", "",
       "VLAN tag truncated"},
      {"short sll", DLT_LINUX_SLL, Bytes(15, 0), "", "", "Linux cooked header truncated"},
      {"short sll2", DLT_LINUX_SLL2, Bytes(19, 0), "", "", "Linux cooked v2 header truncated"},
      {"short loopback", DLT_NULL, Bytes(3, 0), "", "", "loopback header truncated"},
      {"raw of unknown version", DLT_RAW, Bytes(40, 0x50), "", "", "unknown IP version"},
      {"ipv4 cut", DLT_RAW, truncated(tcp4(), 19), "", "", "IPv4 header truncated"},
      {"ipv4 header length below 20", DLT_RAW, badIhl, "", "", "invalid IPv4 header length"},
      {"ipv4 total length below header", DLT_RAW, shortTotal, "", "", "invalid IPv4 total length"},
      {"ethernet says ipv4, data is ipv6", DLT_EN10MB, Ethernet(0x0800, tcp6()), "", "",
       "IPv4 header has another version"},
      {"ipv6 cut", DLT_RAW, truncated(tcp6(), 39), "", "", "IPv6 header truncated"},
      {"ipv6 extension past the end", DLT_RAW, extPastEnd, "", "2001:db8::1>2001:db8::2",
       "IPv6 extension header truncated"},
      {"tcp cut", DLT_RAW, truncated(tcp4(), 30), "192.0.2.1>198.51.100.2", "",
       "TCP header truncated"},
      {"tcp data offset below 5", DLT_RAW, badTcpOffset, "192.0.2.1>198.51.100.2", "",
       "invalid TCP data offset"},
      {"tcp options past the end", DLT_RAW, tcpOptionsPastEnd, "192.0.2.1>198.51.100.2", "",
       "TCP options truncated"},
      {"unsupported link type", 147, tcp4(), "", "", "unsupported link type"},
  };
  for (const auto& c : cases) {
    Packet p;
    p.Data = c.frame;
    DecodePacket(c.linkType, p);
    EXPECT_FALSE(p.TCP.has_value()) << c.name;
    EXPECT_TRUE(p.Payload().empty()) << c.name;
    EXPECT_EQ(pair(p.IPv4), c.ipv4) << c.name;
    EXPECT_EQ(pair(p.IPv6), c.ipv6) << c.name;
    EXPECT_EQ(p.DecodeError ? p.DecodeError : "", c.error) << c.name;
  }
}

TEST(PacketDecoderTest, DeeplyNestedTunnelsEnd) {
  Bytes frame = Tcp(1, 2, 3, kGet);
  for (int i = 0; i < 10; ++i) frame = IPv4("192.0.2.1", "192.0.2.2", i == 0 ? 6 : 4, frame);
  Packet p;
  p.Data = frame;
  DecodePacket(DLT_RAW, p);
  EXPECT_FALSE(p.TCP.has_value());
  EXPECT_STREQ(p.DecodeError, "too many nested IP layers");
}

}  // namespace
}  // namespace kiv::processor
