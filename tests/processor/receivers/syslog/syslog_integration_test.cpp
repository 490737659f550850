// The syslog receiver in the whole program: build/kiv listens, real senders (logger, raw
// sockets, TLS clients) send access-log lines, a real nats-server carries the records to a
// subscriber that decodes them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "certs.h"
#include "kiv_run.h"
#include "nats_server.h"
#include "subscriber.h"
#include "syslog_clients.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;
using processor::TcpClient;
using processor::TlsClient;

// Runs kiv as a child process and judges it by what a NATS subscriber decodes, by its exit status
// and by its output. Tests that expect records subscribe before kiv starts, wait until its port
// answers, send, wait for the record count and then stop it with SIGTERM. The start failures are
// run to their end instead, with no client. Sample lines differ in address and URI, which is how
// the records are told apart later.
std::string line(const std::string& remote, const std::string& uri) {
  return remote + " shop.example [05/Nov/2019:11:40:08 +0100] \"GET " + uri +
         " HTTP/1.1\" 200 512 \"Example ISP\" 64500 \"(null)\" \"Mozilla/5.0\" (null) "
         "\"gzip\" \"de\" \"*/*\" \"sid=1\"";
}
// Octet-counted framing: the length in bytes, a space, then the message with no terminator, so
// "abc" becomes "3 abc".
std::string counted(const std::string& message) {
  return std::to_string(message.size()) + " " + message;
}

// Waits until something accepts TCP connections on the port.
bool waitListening(int port, Subprocess& kiv) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connection is a mere probe: it is closed again without sending a byte, so it adds no
    // record to the counts the tests wait for.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    // Serves as the pause between two attempts and also ends the loop early when kiv has already
    // exited, instead of using up the 20 seconds.
    if (kiv.Wait(50ms)) return false;
  }
  return false;
}

TEST(SyslogIntegrationTest, RealSendersOverUdpAndTcpAreUntilTerminated) {
  NatsServer server;
  Subscriber sub(server.Url(), "syslog");
  TempDir dir;
  const int port = FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  Subprocess kiv(KivSpec(dir, server, "syslog", {"--syslog-listen=" + listen, "--trace"}));
  ASSERT_TRUE(waitListening(port, kiv)) << kiv.Stdout() << kiv.Stderr();

  // A zero status tells only that logger sent its message, so each call is followed by a wait on
  // the subscriber.
  const auto logger = [&](std::vector<std::string> flags, const std::string& text) {
    std::vector<std::string> argv = {"/usr/bin/logger",    "-n", "127.0.0.1", "-P",
                                     std::to_string(port), "-t", "nginx"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // The text goes last, after the flags, and as a single argument with no shell between, so its
    // quotes and spaces reach logger unchanged.
    argv.push_back(text);
    ProcessSpec proc;
    proc.argv = argv;
    return kiv::testing::Run(proc, 20s).status;
  };
  ASSERT_EQ(logger({"--rfc5424", "-d"}, line("192.0.2.1", "/udp")), 0);
  // Waiting here before the next send fixes the order of the records; UDP and TCP use separate
  // sockets and promise no order between them.
  ASSERT_EQ(sub.WaitFor(1, 10s), 1u) << kiv.Stdout() << kiv.Stderr();
  ASSERT_EQ(logger({"--rfc5424", "--tcp", "--octet-count"}, line("192.0.2.2", "/tcp")), 0);
  ASSERT_EQ(sub.WaitFor(2, 10s), 2u) << kiv.Stdout() << kiv.Stderr();
  {
    TcpClient tcp(static_cast<std::uint16_t>(port));
    // One connection mixes three messages: a line that is no access log, a counted frame without a
    // line end, and an RFC 3164 line. The first must yield no record, so the count goes from 2 to
    // 4, not 5.
    tcp.Send("<190>1 2019-11-05T11:40:08.25+01:00 web01 nginx - - - not a line\n" +
             counted("<190>1 2019-11-05T11:40:08.25+01:00 web01 nginx - - - " +
                     line("192.0.2.3", "/timed")) +
             "<190>Nov  5 11:40:09 web01 nginx: " + line("192.0.2.4", "/bsd") + "\n");
  }
  ASSERT_EQ(sub.WaitFor(4, 10s), 4u) << kiv.Stdout() << kiv.Stderr();
  kiv.Signal(SIGTERM);
  EXPECT_EQ(kiv.Wait(20s), 0) << kiv.Stdout() << kiv.Stderr();

  const auto records = sub.Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].Url, "/udp");
  EXPECT_EQ(records[0].Source, "192.0.2.1");
  EXPECT_EQ(records[0].IpDst, "127.0.0.1");
  EXPECT_EQ(records[0].Host, "shop.example");
  // The sample line holds (null) twice, once quoted and once bare; both of these fields must come
  // out empty, not with that text.
  EXPECT_EQ(records[0].Referer, "");
  EXPECT_EQ(records[0].XRequestedWith, "");
  EXPECT_EQ(records[0].Cookie, "sid=1");
  EXPECT_EQ(records[1].Url, "/tcp");
  EXPECT_EQ(records[2].Url, "/timed");
  // The time comes from the syslog header, whose fraction the access-log line lacks: 11:40:08.25
  // at +01:00 is 10:40:08.25 UTC, or 1572950408 seconds and 250000000 nanoseconds since the epoch.
  EXPECT_EQ(records[2].CreatedAt, 1572950408'250000000);
  EXPECT_EQ(records[3].Url, "/bsd");
  // The search text stops after the caret, so the test doesn't depend on the rest of the pattern
  // that kiv prints.
  EXPECT_NE(kiv.Stderr().find("access log line 'not a line' does not match given format '^"),
            std::string::npos)
      << kiv.Stderr();
  EXPECT_NE(kiv.Stdout().find("[192.0.2.3] /timed"), std::string::npos) << kiv.Stdout();
}

TEST(SyslogIntegrationTest, TerminationPublishesEverythingReceived) {
  NatsServer server;
  Subscriber sub(server.Url(), "syslog");
  TempDir dir;
  const int port = FreePort();
  Subprocess kiv(KivSpec(dir, server, "syslog",
                         {"--syslog-listen=127.0.0.1:" + std::to_string(port), "--quiet"}));
  ASSERT_TRUE(waitListening(port, kiv)) << kiv.Stdout() << kiv.Stderr();
  constexpr std::size_t kMessages = 20000;
  std::string stream;
  for (std::size_t i = 0; i < kMessages; ++i) {
    // The number in the URI is the message's place in the stream, which lets the loop at the end
    // detect a loss, a duplicate or a swap.
    stream += counted("<190>1 - - - - - - " + line("192.0.2.5", "/m" + std::to_string(i)));
  }
  TcpClient tcp(static_cast<std::uint16_t>(port));
  tcp.Send(stream);
  // Closing before the signal puts the end of the stream right behind the data, so kiv can read
  // this connection to its end.
  tcp.Close();
  // Terminated while the records are still on their way.
  ASSERT_GE(sub.WaitFor(1, 10s), 1u);
  kiv.Signal(SIGTERM);
  EXPECT_EQ(kiv.Wait(30s), 0) << kiv.Stdout() << kiv.Stderr();
  // The subscriber may still be receiving after kiv has exited, because the NATS server outlives
  // it; hence a second wait for the full count.
  ASSERT_EQ(sub.WaitFor(kMessages, 10s), kMessages);
  const auto records = sub.Records();
  for (std::size_t i = 0; i < kMessages; ++i) {
    ASSERT_EQ(records[i].Url, "/m" + std::to_string(i));
  }
}

TEST(SyslogIntegrationTest, MutualTlsThroughTheOptions) {
  NatsServer server;
  Subscriber sub(server.Url(), "syslog");
  TempDir dir;
  const Certs certs = MakeCerts(dir.Path().string());
  const auto [clientCert, clientKey] = processor::MakeClientCert(dir.Path().string(), "client");
  const int port = FreePort();
  Subprocess kiv(KivSpec(
      dir, server, "syslog",
      {"--syslog-listen=127.0.0.1:" + std::to_string(port), "--syslog-tls-cert=" + certs.certFile,
       "--syslog-tls-key=" + certs.keyFile, "--syslog-tls-client-ca=" + certs.caFile, "--quiet"}));
  ASSERT_TRUE(waitListening(port, kiv)) << kiv.Stdout() << kiv.Stderr();
  TlsClient anonymous(static_cast<std::uint16_t>(port), certs.caFile);
  (void)anonymous.Send("<190>1 - - - - - - " + line("192.0.2.6", "/anonymous") + "\n");
  // The result of the send is ignored because under TLS 1.3 a client can finish its side of the
  // handshake before the server rejects the missing certificate. The closed connection is the
  // dependable sign.
  EXPECT_TRUE(anonymous.ClosedByPeer(10s));
  TlsClient client(static_cast<std::uint16_t>(port), certs.caFile, clientCert, clientKey);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send("<190>1 - - - - - - " + line("192.0.2.7", "/tls") + "\n"));
  ASSERT_EQ(sub.WaitFor(1, 10s), 1u) << kiv.Stdout() << kiv.Stderr();
  kiv.Signal(SIGTERM);
  EXPECT_EQ(kiv.Wait(20s), 0) << kiv.Stdout() << kiv.Stderr();
  const auto records = sub.Records();
  // Exactly one record also proves that the anonymous client's line was not published.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Url, "/tls");
}

TEST(SyslogIntegrationTest, StartFailures) {
  NatsServer server;
  TempDir dir;
  // A port whose UDP side is taken: fatal at start.
  const int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still zero, so the system picks a free one; getsockname then writes
  // it back into addr for the listen option.
  ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto result =
      kiv::testing::Run(KivSpec(dir, server, "syslog", {"--syslog-listen=" + listen, "--quiet"}));
  ::close(taken);
  // A socket that can't be bound gives status 1, unlike the bad format below, which is reported
  // but still ends with status 0.
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("listen udp " + listen + ": bind: address already in use"),
            std::string::npos)
      << result.out;

  // A format without a valid pattern: logged as an error, then a normal stop.
  result = kiv::testing::Run(KivSpec(dir, server, "syslog",
                                     {"--syslog-listen=127.0.0.1:" + std::to_string(FreePort()),
                                      R"(--syslog-format=$a\x)", "--quiet"}));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("gives no valid pattern"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace kiv::testing
