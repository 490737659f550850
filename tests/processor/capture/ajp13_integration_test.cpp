// AJP13 forward requests through the whole program: a capture file replayed by build/kiv with
// protocol ajp13, and real AJP13 packets sent over loopback TCP while kiv captures on lo. The
// records are checked on a real nats-server.
#include <gtest/gtest.h>
#include <pcap/dlt.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "../../ajp13/packet_builder.h"
#include "frames.h"
#include "kiv_run.h"
#include "loopback_http.h"
#include "nats_server.h"
#include "subscriber.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;
using ajp13::testing::PacketBuilder;
using kiv::testing::KivSpec;
using kiv::testing::NatsServer;
using kiv::testing::Subscriber;
using kiv::testing::TempDir;
using testing::EthernetTcp4;
using testing::LoopbackListener;
using testing::PcapFileWriter;
using testing::SendOnce;

std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A forward request as a web server sends it to its container: method code 2 (GET).
std::string forward(const std::string& uri, const std::string& remote) {
  return text(PacketBuilder()
                  .Forward(2, "HTTP/1.1", uri, remote, "client.example", "app.example")
                  .Tail(80, 0, 3)
                  .Coded(0xA00E, "ajp-test/1")
                  .Named("X-Forwarded-For", "198.51.100.7")
                  .Coded(0xA009, "session=1")
                  .Packet());
}

TEST(Ajp13IntegrationTest, CaptureFileOfForwardRequestsAndReplies) {
  NatsServer server;
  Subscriber sub(server.Url(), "ajp");
  TempDir dir;
  const std::string file = dir.File("ajp.pcap");
  // A container reply (prefix "AB", here a body chunk) in the other direction is no request.
  std::string reply = text({'A', 'B', 0, 63, 3, 0, 60});
  reply += std::string(60, 'x') + '\0';
  {
    PcapFileWriter w(file, DLT_EN10MB);
    w.Write(
        EthernetTcp4("10.1.1.1", "10.1.1.2", 41000, 8009, 77, forward("/shop/cart", "203.0.113.5")),
        1'717'000'000, 500);
    w.Write(EthernetTcp4("10.1.1.2", "10.1.1.1", 8009, 41000, 9, reply), 1'717'000'000, 900);
  }
  const auto result =
      kiv::testing::Run(KivSpec(dir, server, "ajp",
                                {"--pcap-replay=" + file, "--protocol=ajp13", "--use-x-forwarded"}),
                        60s);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  ASSERT_EQ(sub.WaitFor(1, 10s), 1u);
  const auto r = sub.Records().at(0);
  EXPECT_EQ(r.Url, "/shop/cart");
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Protocol, "HTTP/1.1");
  EXPECT_EQ(r.Host, "app.example");
  EXPECT_EQ(r.UserAgent, "ajp-test/1");
  EXPECT_EQ(r.Cookie, "session=1");
  EXPECT_EQ(r.XForwardedFor, "198.51.100.7");
  EXPECT_EQ(r.Source, "198.51.100.7");  // a public X-Forwarded-For address stands as source
  EXPECT_EQ(r.IpSrc, "10.1.1.1");
  EXPECT_EQ(r.IpDst, "10.1.1.2");
  EXPECT_EQ(r.PortSrc, 41000u);
  EXPECT_EQ(r.PortDst, 8009u);
  EXPECT_EQ(r.TcpSeq, 77u);
  EXPECT_EQ(r.CreatedAt, 1'717'000'000'000'500'000);
  EXPECT_NE(result.out.find("level=error msg=\"Failed to parse AJP13 request: The magic signature "
                            "is not 0x12 0x34 but [65 66]\""),
            std::string::npos)
      << result.out;
}

TEST(Ajp13IntegrationTest, LiveForwardRequestsOverLoopback) {
  NatsServer server;
  Subscriber sub(server.Url(), "ajp-live");
  LoopbackListener container;
  TempDir dir;
  kiv::testing::Subprocess kiv(
      KivSpec(dir, server, "ajp-live",
              {"--interface=lo", "--protocol=ajp13",
               "--filter=tcp dst port " + std::to_string(container.Port())}));
  // The capture may not be open yet, and holds packets up to its read time-out: send until
  // a record arrives.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int sent = 0;
  while (sub.Count() == 0 && std::chrono::steady_clock::now() < deadline) {
    SendOnce(container.Port(), forward("/live/" + std::to_string(sent++), "192.0.2.44"));
    sub.WaitFor(1, 1500ms);
  }
  ASSERT_GE(sub.Count(), 1u) << kiv.Stdout();
  const auto r = sub.Records().at(0);
  EXPECT_EQ(r.Url.rfind("/live/", 0), 0u) << r.Url;
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.IpSrc, "127.0.0.1");
  EXPECT_EQ(r.PortDst, container.Port());
  EXPECT_EQ(r.UserAgent, "ajp-test/1");
  kiv.Signal(SIGTERM);
  EXPECT_EQ(kiv.Wait(30s), 0) << kiv.Stdout();
}

}  // namespace
}  // namespace kiv::processor
