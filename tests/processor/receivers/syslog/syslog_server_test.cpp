// The syslog server over real loopback sockets: datagrams, TCP framing, the frame limit,
// draining at shutdown, TLS and mutual TLS with certificates made at test time.

#include "processor/receivers/syslog/syslog_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/metrics.h"
#include "certs.h"
#include "processor/receivers/syslog/syslog_connection.h"
#include "syslog_clients.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Starts servers inside the test process on a loopback port chosen by the system, feeds them
// through UDP, TCP or TLS clients, and checks what reaches the collector. The collector is
// declared before the server in each test, so it outlives the server that delivers to it. Delivery
// is asynchronous, so tests wait for a message count before they compare texts, except after a
// completed shutdown. Expected order is asserted where one connection or an explicit wait fixes
// it; otherwise the comparison ignores order.
std::string msg(const std::string& text) { return "<14>1 - - - - - - " + text; }
std::unique_ptr<SyslogServer> start(Collector& collector, SyslogServerOptions options = {}) {
  if (options.listen.empty()) options.listen = "127.0.0.1:0";
  auto server = SyslogServer::Start(options, collector);
  // A failure here doesn't stop the test, and the result is then null, so callers assert on the
  // pointer before they use it.
  if (!server) ADD_FAILURE() << server.error().text;
  return server ? std::move(*server) : nullptr;
}

// True when a UDP socket can be bound to the port: nobody listens there for datagrams.
bool udpPortFree(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is closed right after the attempt, so the check itself doesn't keep the port
  // occupied.
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

TEST(SyslogServerTest, DatagramsAreTrimmedAndCutToTheirFirstLine) {
  Collector collector;
  auto server = start(collector);
  ASSERT_TRUE(server);
  SendDatagram(server->Port(), msg("line end") + "\n");
  // The s suffix makes a std::string that keeps its four NUL bytes; as a plain literal it would
  // end at the first one and append nothing.
  SendDatagram(server->Port(), msg("nul padded") + "\0\0\0\0"s);
  SendDatagram(server->Port(), msg("first line") + "\n" + msg("second line") + "\n");
  // Nothing is left of this datagram after trimming, so it yields no message: five are sent and
  // four are expected.
  SendDatagram(server->Port(), "\r\n\0"s);
  SendDatagram(server->Port(), Counted(msg("counted")) + "\n");
  ASSERT_TRUE(collector.WaitFor(4));
  EXPECT_THAT(collector.Texts(), ElementsAre("line end", "nul padded", "first line", "counted"));
  const auto messages = collector.Messages();
  EXPECT_EQ(messages[0].format, SyslogFormat::kRfc5424);
  // 14 is facility 1 times 8 plus severity 6.
  EXPECT_EQ(messages[0].priority, 14);
  // The client's port is picked by the system, so only the address in front of it can be compared.
  EXPECT_THAT(messages[0].client, ::testing::StartsWith("127.0.0.1:"));
}

TEST(SyslogServerTest, UdpAndTcpShareThePort) {
  Collector collector;
  auto server = start(collector);
  ASSERT_TRUE(server);
  SendDatagram(server->Port(), msg("over udp"));
  // Without this wait the order checked below would be left to chance, as the two messages travel
  // through different sockets.
  ASSERT_TRUE(collector.WaitFor(1));
  TcpClient tcp(server->Port());
  tcp.Send(msg("over tcp") + "\n");
  ASSERT_TRUE(collector.WaitFor(2));
  EXPECT_THAT(collector.Texts(), ElementsAre("over udp", "over tcp"));
}

TEST(SyslogServerTest, TcpFramingPerMessage) {
  Collector collector;
  auto server = start(collector);
  ASSERT_TRUE(server);
  TcpClient tcp(server->Port());
  // Lines, several counted frames in one write, and one frame written in pieces.
  tcp.Send(msg("line one") + "\n" + msg("line two") + "\r\n");
  // Counted frames follow each other with no separator, and they come after plain lines on the
  // same connection, so the framing can't be settled once per connection. A count starts with a
  // digit, a bare header with '<'.
  tcp.Send(Counted(msg("frame a")) + Counted(msg("frame b")) + Counted(msg("frame c")));
  const std::string split = Counted(msg("split frame"));
  // The 29-byte message and its count "29 " make 32 bytes, which go out as four pieces of 7 and
  // one of 4.
  for (std::size_t i = 0; i < split.size(); i += 7) {
    tcp.Send(split.substr(i, 7));
    std::this_thread::sleep_for(2ms);  // lets the pieces arrive in reads of their own
  }
  tcp.Send(msg("last line") + "\n");
  ASSERT_TRUE(collector.WaitFor(7));
  EXPECT_THAT(collector.Texts(), ElementsAre("line one", "line two", "frame a", "frame b",
                                             "frame c", "split frame", "last line"));
}

TEST(SyslogServerTest, UnterminatedLastLineCountsAtTheEndOfTheStream) {
  Collector collector;
  auto server = start(collector);
  ASSERT_TRUE(server);
  {
    // The inner scope closes the connection when the client is destroyed; that end of stream is
    // what completes the message.
    TcpClient tcp(server->Port());
    tcp.Send(msg("no line end"));
  }
  ASSERT_TRUE(collector.WaitFor(1));
  EXPECT_THAT(collector.Texts(), ElementsAre("no line end"));
}

TEST(SyslogServerTest, OversizeFrameEndsOnlyItsConnection) {
  Collector collector;
  auto server = start(collector);
  ASSERT_TRUE(server);
  TcpClient other(server->Port());
  TcpClient bad(server->Port());
  // Only 100 bytes follow the announced 65531, so the server has to give up on the count alone and
  // not wait for the body. The valid frame in front of it must still be delivered.
  bad.Send(Counted(msg("before")) + "65531 " + std::string(100, 'x'));
  EXPECT_TRUE(bad.ClosedByPeer(10s));
  TcpClient longLine(server->Port());
  // With no line end in 70000 bytes, this checks that an endless line is cut off too, rather than
  // buffered until it ends.
  longLine.Send(std::string(70000, 'y'));
  EXPECT_TRUE(longLine.ClosedByPeer(10s));
  // This connection was opened before the two bad ones and must have survived both.
  other.Send(msg("other connection") + "\n");
  SendDatagram(server->Port(), msg("datagram"));
  ASSERT_TRUE(collector.WaitFor(3));
  EXPECT_THAT(collector.Texts(), UnorderedElementsAre("before", "other connection", "datagram"));
}

TEST(SyslogServerTest, IdleAndSlowSendersHoldNobodyUp) {
  Collector collector;
  auto server = start(collector);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<TcpClient>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<TcpClient>(server->Port()));
  TcpClient slow(server->Port());
  // Stops in the middle of a message without a line end, so nothing may be delivered from this
  // connection yet.
  slow.Send("<14>1 - - - - - - half a mess");
  TcpClient fast(server->Port());
  fast.Send(msg("fast") + "\n");
  ASSERT_TRUE(collector.WaitFor(1));
  // The rest joins the part already held, giving "half a message". It is sent after "fast" has
  // arrived, which fixes the expected order.
  slow.Send("age\n");
  ASSERT_TRUE(collector.WaitFor(2));
  EXPECT_THAT(collector.Texts(), ElementsAre("fast", "half a message"));
}

TEST(SyslogServerTest, ShutdownDeliversWhatWasSent) {
  Collector collector;
  auto server = start(collector);
  ASSERT_TRUE(server);
  constexpr int kMessages = 5000;
  TcpClient tcp(server->Port());
  // Stays open and silent throughout, so Wait must return without this client closing its side.
  TcpClient idle(server->Port());
  std::string stream;
  for (int i = 0; i < kMessages; ++i) stream += Counted(msg("m" + std::to_string(i)));
  tcp.Send(stream);
  tcp.Close();
  for (int i = 0; i < 20; ++i) SendDatagram(server->Port(), msg("d" + std::to_string(i)));
  server->Shutdown();
  // Once Wait returns, everything has been handed over, so the texts are read below without
  // waiting for a count: 5000 from TCP and 20 datagrams.
  server->Wait();
  const auto texts = collector.Texts();
  ASSERT_EQ(texts.size(), kMessages + 20u);
  std::vector<std::string> tcpTexts;
  for (const auto& t : texts) {
    // Datagrams may land anywhere between the TCP messages, so order is checked just for the texts
    // starting with 'm'; for the 'd' ones the total is enough.
    if (t[0] == 'm') tcpTexts.push_back(t);
  }
  ASSERT_EQ(tcpTexts.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(tcpTexts[i], "m" + std::to_string(i));
  EXPECT_TRUE(idle.ClosedByPeer(5s));
}

TEST(SyslogServerTest, ListenFailuresNameTheSocket) {
  Collector collector;
  auto first = start(collector);
  ASSERT_TRUE(first);
  const std::string taken = "127.0.0.1:" + std::to_string(first->Port());
  // Calls Start directly because the start helper would record the expected error as a test
  // failure.
  auto second = SyslogServer::Start({.listen = taken}, collector);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "listen udp " + taken + ": bind: address already in use");
  auto noPort = SyslogServer::Start({.listen = "127.0.0.1"}, collector);
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().text, "listen 127.0.0.1: missing port in address");
  // Both paths are missing, and the error has to name the certificate, not the key.
  auto noCert = SyslogServer::Start(
      {.listen = "127.0.0.1:0", .tlsCert = "/nonexistent/cert.pem", .tlsKey = "/nonexistent/k"},
      collector);
  ASSERT_FALSE(noCert);
  EXPECT_EQ(noCert.error().text, "open /nonexistent/cert.pem: no such file or directory");
}

TEST(SyslogServerTest, OnlyOneTlsPathMeansPlainUdpAndTcp) {
  testing::TempDir dir;
  const testing::Certs certs = testing::MakeCerts(dir.Path().string());
  Collector collector;
  // The key path stays empty, and a certificate without its key doesn't switch TLS on; the
  // datagram below proves that UDP is served.
  auto server = start(collector, {.tlsCert = certs.certFile});
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->Tls());
  SendDatagram(server->Port(), msg("plain"));
  ASSERT_TRUE(collector.WaitFor(1));
}

TEST(SyslogServerTest, TlsWithACertificateMadeAtTestTime) {
  testing::TempDir dir;
  const testing::Certs certs = testing::MakeCerts(dir.Path().string());
  Collector collector;
  auto server = start(collector, {.tlsCert = certs.certFile, .tlsKey = certs.keyFile});
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->Tls());
  // With TLS on, the server leaves the UDP side of its port alone, so no unencrypted datagrams are
  // taken in.
  EXPECT_TRUE(udpPortFree(server->Port()));
  TlsClient client(server->Port(), certs.caFile);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send(Counted(msg("over tls")) + msg("tls line") + "\n"));
  ASSERT_TRUE(collector.WaitFor(2));
  EXPECT_THAT(collector.Texts(), ElementsAre("over tls", "tls line"));
}

// A connection beyond the limit is closed as soon as it is accepted, and counted; the ones within
// it go on.
TEST(SyslogServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  Collector collector;
  auto server = start(collector, {.maxConnections = 2});
  ASSERT_TRUE(server);
  // The counter is shared by the whole process and may already be above zero from other tests, so
  // the difference is checked.
  const std::uint64_t refusedBefore = base::Metrics::Get().SyslogConnectionsRefused.Value();
  TcpClient first(server->Port()), second(server->Port());
  first.Send(msg("first") + "\n");
  second.Send(msg("second") + "\n");
  // A client's connect can succeed before the server has accepted it, so a delivered message from
  // each is the proof that both places are taken.
  ASSERT_TRUE(collector.WaitFor(2));  // both were taken in
  TcpClient third(server->Port());
  EXPECT_TRUE(third.ClosedByPeer(5s));
  EXPECT_EQ(base::Metrics::Get().SyslogConnectionsRefused.Value() - refusedBefore, 1u);
  first.Send(msg("first again") + "\n");
  ASSERT_TRUE(collector.WaitFor(3));
  EXPECT_THAT(collector.Texts(), UnorderedElementsAre("first", "second", "first again"));
}

// A client that connects and never starts its handshake is dropped at the deadline, while a
// real TLS client beside it gets through.
TEST(SyslogServerTest, SilentTlsClientIsDroppedAtTheHandshakeDeadline) {
  testing::TempDir dir;
  const testing::Certs certs = testing::MakeCerts(dir.Path().string());
  Collector collector;
  auto server = start(collector, {.tlsCert = certs.certFile, .tlsKey = certs.keyFile});
  ASSERT_TRUE(server);
  TcpClient silent(server->Port());
  TlsClient client(server->Port(), certs.caFile);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send(msg("through") + "\n"));
  ASSERT_TRUE(collector.WaitFor(1));
  // Still open after one second, which shows that the later close comes from the deadline and not
  // from an immediate refusal.
  EXPECT_FALSE(silent.ClosedByPeer(1s));
  // Waits out the whole handshake limit with five seconds to spare, so this test takes about as
  // long as that limit.
  EXPECT_TRUE(silent.ClosedByPeer(SyslogConnection::kHandshakeLimit + 5s));
  // The real client was not touched by the deadline.
  ASSERT_TRUE(client.Send(msg("still there") + "\n"));
  ASSERT_TRUE(collector.WaitFor(2));
  EXPECT_THAT(collector.Texts(), ElementsAre("through", "still there"));
}

TEST(SyslogServerTest, MutualTlsAcceptsOnlyClientsTheCaVouchesFor) {
  testing::TempDir dir;
  const testing::Certs certs = testing::MakeCerts(dir.Path().string());
  const auto [goodCert, goodKey] = MakeClientCert(dir.Path().string(), "good-client");
  // The stranger does present a certificate, but a self-signed one, so this covers a failed check
  // rather than a missing certificate.
  const auto [strangerCert, strangerKey] =
      MakeClientCert(dir.Path().string(), "stranger", /*selfSigned=*/true);
  Collector collector;
  auto server = start(
      collector, {.tlsCert = certs.certFile, .tlsKey = certs.keyFile, .tlsClientCA = certs.caFile});
  ASSERT_TRUE(server);

  TlsClient anonymous(server->Port(), certs.caFile);
  (void)anonymous.Send(msg("anonymous") + "\n");
  // Whether the send succeeded says nothing, since a TLS 1.3 client may write before the server's
  // refusal reaches it; the close is what counts.
  EXPECT_TRUE(anonymous.ClosedByPeer(10s));
  TlsClient stranger(server->Port(), certs.caFile, strangerCert, strangerKey);
  (void)stranger.Send(msg("stranger") + "\n");
  EXPECT_TRUE(stranger.ClosedByPeer(10s));

  TlsClient good(server->Port(), certs.caFile, goodCert, goodKey);
  ASSERT_TRUE(good.Connected());
  ASSERT_TRUE(good.Send(msg("vouched for") + "\n"));
  ASSERT_TRUE(collector.WaitFor(1));
  EXPECT_FALSE(good.ClosedByPeer(100ms));
  // Both refused clients tried to send before this one, so a single text shows that neither of
  // their messages got through.
  EXPECT_THAT(collector.Texts(), ElementsAre("vouched for"));
}

}  // namespace
}  // namespace kiv::processor
