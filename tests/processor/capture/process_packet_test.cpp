#include "processor/capture/process_packet.h"

#include <gtest/gtest.h>
#include <pcap/dlt.h>

#include <string>
#include <thread>

#include "frames.h"
#include "processor/capture/choose_source.h"
#include "processor/capture/packet_decoder.h"
#include "record_reader.h"

namespace kiv::processor {
namespace {

using namespace testing;

// A decoded packet with the bytes it views; moving it keeps the bytes in place.
struct Decoded {
  Bytes bytes;
  Packet packet;
};

Decoded decoded(Bytes frame, std::int64_t createdAt = 0) {
  Decoded d{std::move(frame), {}};
  d.packet.Data = d.bytes;
  d.packet.CreatedAt = createdAt;
  DecodePacket(DLT_EN10MB, d.packet);
  return d;
}

config::Config httpConfig() {
  config::Config c;
  c.Protocol = "http";
  return c;
}

TEST(ChooseSourceTest, ForwardedAndRealAddressRules) {
  struct Case {
    std::string name;
    bool useXForwarded;
    std::string xff, realIP;
    std::string want;
  };
  const std::string src = "192.0.2.10";
  const Case cases[] = {
      {"public address", true, "203.0.113.9", "", "203.0.113.9"},
      {"private address is not taken", true, "10.1.2.3", "", src},
      {"loopback is not taken", true, "127.0.0.1", "", src},
      {"ipv6 unique local is not taken", true, "fd12::1", "", src},
      {"public ipv6", true, "2001:db8::7", "", "2001:db8::7"},
      {"a word that is no address is taken as it is", true, "unknown", "", "unknown"},
      {"lone value keeps its white space", true, " 203.0.113.9 ", "", " 203.0.113.9 "},
      {"lone private value with white space is refused", true, " 10.0.0.1\t", "", src},
      {"list: public then private", true, "203.0.113.9, 10.0.0.1", "", "203.0.113.9"},
      {"list: the rightmost public piece wins", true, "198.51.100.7, 203.0.113.9", "",
       "203.0.113.9"},
      {"list: non-address then private leaves it", true, "garbage, 10.0.0.1", "", src},
      {"list: pieces are trimmed, unicode blanks too", true,
       "198.51.100.7 ,\xc2\xa0"
       "203.0.113.9\xe2\x80\x83, 192.168.1.1",
       "", "203.0.113.9"},
      {"list: empty pieces are passed over", true, ",,", "", src},
      {"switched off: x-forwarded-for ignored", false, "203.0.113.9", "", src},
      {"x-real-ip when source is still the packet's", false, "", "192.0.2.1", "192.0.2.1"},
      {"x-real-ip with x-forwarded-for on but private", true, "10.0.0.1", "192.0.2.1", "192.0.2.1"},
      {"x-real-ip ignored once x-forwarded-for took over", true, "203.0.113.9", "192.0.2.1",
       "203.0.113.9"},
      {"x-real-ip is taken unparsed", false, "", " not an address ", " not an address "},
  };
  const ip::IP classifier = ip::NewIP();
  for (const Case& c : cases) {
    data::Request r;
    r.IpSrc = src;
    r.Source = src;
    r.XForwardedFor = c.xff;
    r.XRealIP = c.realIP;
    chooseSource(r, classifier, c.useXForwarded);
    EXPECT_EQ(r.Source, c.want) << c.name;
  }
}

TEST(ChooseSourceTest, StartsFromWhatTheExtractionLeft) {
  // An AJP13 request brings its own client address; X-Real-IP only replaces a Source that is
  // still the packet's address.
  data::Request r;
  r.IpSrc = "192.0.2.10";
  r.Source = "203.0.113.5";
  r.XRealIP = "192.0.2.1";
  chooseSource(r, ip::NewIP(), false);
  EXPECT_EQ(r.Source, "203.0.113.5");
}

TEST(ProcessPacketTest, PacketsThatYieldNoRecord) {
  const std::string payload49(49, 'x');
  struct Case {
    std::string name;
    Bytes frame;
    std::string error;
  };
  const Case cases[] = {
      {"udp datagram", Ethernet(0x0800, IPv4("192.0.2.1", "192.0.2.2", 17, Bytes(60, 1))),
       "the packet's TCP layer is empty"},
      {"ip fragment",
       Ethernet(0x0800, IPv4("192.0.2.1", "192.0.2.2", 6, Tcp(1, 80, 1, payload49 + "x"), 0x2000)),
       "the packet's TCP layer is empty"},
      {"pure acknowledgement", EthernetTcp4("192.0.2.1", "192.0.2.2", 80, 40000, 1, "", 0x10),
       "the packets application layer is empty"},
      {"49 bytes", EthernetTcp4("192.0.2.1", "192.0.2.2", 40000, 80, 1, payload49),
       "application layer is too small"},
      {"one byte", EthernetTcp4("192.0.2.1", "192.0.2.2", 40000, 80, 1, "G"),
       "application layer is too small"},
      {"50 bytes reach the extraction",
       EthernetTcp4("192.0.2.1", "192.0.2.2", 40000, 80, 1, std::string(50, 'x')),
       "Failed to parse HTTP header: malformed HTTP request \"" + std::string(50, 'x') + "\""},
      {"response segment",
       EthernetTcp4("192.0.2.2", "192.0.2.1", 80, 40000, 1,
                    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n"),
       "Failed to parse HTTP header: invalid method \"HTTP/1.1\""},
  };
  Channels channels;
  const config::Config config = httpConfig();
  const ip::IP classifier = ip::NewIP();
  for (const Case& c : cases) {
    const auto st = processPacket(decoded(c.frame).packet, channels, config, classifier);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().text, c.error) << c.name;
  }
  EXPECT_EQ(channels.ReqChan.Size(), 0u);
}

TEST(ProcessPacketTest, QueuesOneRecordWithTheNetworkFields) {
  const std::string head =
      "GET /a?b=1 HTTP/1.1\r\nHost: shop.example\r\nX-Real-IP: 192.0.2.1\r\n\r\n";
  ASSERT_GE(head.size(), 50u);
  Channels channels;
  const auto st = processPacket(
      decoded(EthernetTcp4("198.51.100.7", "192.0.2.80", 51234, 8080, 3'000'000'000u, head),
              1'700'000'000'654'321'000)
          .packet,
      channels, httpConfig(), ip::NewIP());
  ASSERT_TRUE(st.has_value()) << st.error().text;
  auto r = kiv::testing::RecordReader(channels.ReqChan).TryReceive();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->IpSrc, "198.51.100.7");
  EXPECT_EQ(r->IpDst, "192.0.2.80");
  EXPECT_EQ(r->PortSrc, 51234u);
  EXPECT_EQ(r->PortDst, 8080u);
  EXPECT_EQ(r->TcpSeq, 3'000'000'000u);
  EXPECT_EQ(r->CreatedAt, 1'700'000'000'654'321'000);
  EXPECT_EQ(r->Url, "/a?b=1");
  EXPECT_EQ(r->Host, "shop.example");
  EXPECT_EQ(r->Source, "192.0.2.1");  // X-Real-IP replaced the packet's address
  EXPECT_FALSE(kiv::testing::RecordReader(channels.ReqChan).TryReceive().has_value());
}

TEST(ProcessPacketTest, IPv6AndTunnelAddresses) {
  const std::string head = "GET / HTTP/1.1\r\nHost: v6.example\r\nAccept: */*\r\n\r\n....";
  const struct {
    std::string name;
    Bytes frame;
    std::string src, dst;
  } cases[] = {
      {"ipv6", EthernetTcp6("2001:db8::1", "2001:db8:0:0:1::2", 1, 80, 5, head), "2001:db8::1",
       "2001:db8::1:0:0:2"},
      {"ipv6 inside ipv4 gives the outer ipv4",
       Ethernet(0x0800, IPv4("203.0.113.1", "203.0.113.2", 41,
                             IPv6("2001:db8::1", "2001:db8::2", 6, Tcp(1, 80, 5, head)))),
       "203.0.113.1", "203.0.113.2"},
  };
  for (const auto& c : cases) {
    Channels channels;
    ASSERT_TRUE(
        processPacket(decoded(c.frame).packet, channels, httpConfig(), ip::NewIP()).has_value())
        << c.name;
    auto r = kiv::testing::RecordReader(channels.ReqChan).TryReceive();
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->IpSrc, c.src) << c.name;
    EXPECT_EQ(r->IpDst, c.dst) << c.name;
    EXPECT_EQ(r->Source, c.src) << c.name;
  }
}

TEST(ProcessPacketTest, OtherProtocolValuesExtractNothing) {
  config::Config config;
  config.Protocol = "HTTP";  // compared exactly
  config.UseXForwardedAsSource = true;
  Channels channels;
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n";
  ASSERT_TRUE(processPacket(decoded(EthernetTcp4("192.0.2.1", "192.0.2.2", 1, 80, 9, head)).packet,
                            channels, config, ip::NewIP())
                  .has_value());
  auto r = kiv::testing::RecordReader(channels.ReqChan).TryReceive();
  ASSERT_TRUE(r.has_value());
  data::Request want;
  want.IpSrc = "192.0.2.1";
  want.IpDst = "192.0.2.2";
  want.PortSrc = 1;
  want.PortDst = 80;
  want.TcpSeq = 9;
  EXPECT_EQ(*r, want) << r->String();
}

TEST(ProcessPacketTest, TraceLinePrecedesTheRecord) {
  config::Config config = httpConfig();
  config.Trace = true;
  Channels channels;
  const std::string head = "GET /a?b=1 HTTP/1.1\r\nHost: a.example\r\nX-Real-IP: 192.0.2.1\r\n\r\n";
  std::jthread worker([&] {
    EXPECT_TRUE(
        processPacket(decoded(EthernetTcp4("198.51.100.7", "192.0.2.2", 1, 80, 9, head)).packet,
                      channels, config, ip::NewIP())
            .has_value());
  });
  // The line is a hand-over: it sits in the queue until taken, and the worker waits meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (channels.InfoChan.Size() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(channels.InfoChan.Size(), 1u);
  EXPECT_EQ(channels.ReqChan.Size(), 0u);
  EXPECT_EQ(channels.InfoChan.Receive(), "[192.0.2.1] /a?b=1\n");
  worker.join();
  EXPECT_EQ(channels.ReqChan.Size(), 1u);
}

}  // namespace
}  // namespace kiv::processor
