// The capture source inside the whole program: capture files replayed through build/kiv into a
// real nats-server, a live capture on lo, a filter that does not compile, and a stop while
// packets wait in the queues.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/dlt.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "kiv_run.h"
#include "loopback_http.h"
#include "nats_server.h"
#include "subscriber.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;
using kiv::testing::CountOf;
using kiv::testing::KivSpec;
using kiv::testing::NatsServer;
using kiv::testing::Subscriber;
using kiv::testing::TempDir;
using testing::EthernetTcp4;
using testing::EthernetTcp6;
using testing::PcapFileWriter;

constexpr std::int64_t kT0 = 1'717'171'717;

TEST(CaptureIntegrationTest, ReplaysACaptureFileIntoNats) {
  NatsServer server;
  Subscriber sub(server.Url(), "captured");
  TempDir dir;
  const std::string file = dir.File("traffic.pcap");
  const std::string full =
      "GET http://Shop.Example/cart?id=7&x=%zz HTTP/1.1\r\n"
      "Host: ignored.example\r\n"
      "Referer: https://shop.example/\r\n"
      "Connection: keep-alive\r\n"
      "X-Forwarded-For: 198.51.100.7, 203.0.113.9, 10.0.0.1\r\n"
      "X-Real-IP: 192.0.2.1\r\n"
      "X-Requested-With: XMLHttpRequest\r\n"
      "Accept-Encoding: gzip\r\n"
      "Accept-Language: fr-CH\r\n"
      "User-Agent: Mozilla/5.0 (integration)\r\n"
      "Accept: text/html\r\n"
      "Cookie: session=abc\r\n"
      "\r\n";
  const std::string v6 = "POST /api/v1 HTTP/1.0\r\nContent-Length: 2\r\nUser-Agent: six\r\n\r\n{}";
  const std::string response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nServer: x\r\n\r\n";
  {
    PcapFileWriter w(file, DLT_EN10MB);
    w.Write(EthernetTcp4("192.0.2.10", "198.51.100.20", 40000, 80, 123456789, full), kT0, 250000);
    w.Write(EthernetTcp4("198.51.100.20", "192.0.2.10", 80, 40000, 1, "", 0x10), kT0, 250100);
    w.Write(EthernetTcp4("198.51.100.20", "192.0.2.10", 80, 40000, 1, response), kT0, 251000);
    w.Write(EthernetTcp4("192.0.2.10", "198.51.100.20", 40000, 80, 2, "GET /x HTTP/1.1\r\n"),
            kT0 + 1, 0);
    w.Write(EthernetTcp4("192.0.2.10", "198.51.100.20", 40001, 80, 3, full.substr(0, 80)), kT0 + 2,
            0);
    w.Write(EthernetTcp6("2001:db8::10", "2001:db8::20", 40002, 8080, 4, v6), kT0 + 3, 7);
  }
  const auto result =
      kiv::testing::Run(KivSpec(dir, server, "captured",
                                {"--pcap-replay=" + file, "--live=true", "--use-x-forwarded"}),
                        60s);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  ASSERT_EQ(sub.WaitFor(2, 10s), 2u);
  auto records = sub.Records();
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.TcpSeq > b.TcpSeq; });

  data::Request want;
  want.IpSrc = "192.0.2.10";
  want.IpDst = "198.51.100.20";
  want.PortSrc = 40000;
  want.PortDst = 80;
  want.TcpSeq = 123456789;
  want.CreatedAt = kT0 * 1'000'000'000 + 250'000'000;
  want.XForwardedFor = "198.51.100.7, 203.0.113.9, 10.0.0.1";
  want.XRealIP = "192.0.2.1";
  want.Method = "GET";
  want.Origin = "Shop.Example";
  want.Referer = "https://shop.example/";
  want.UserAgent = "Mozilla/5.0 (integration)";
  want.Source = "203.0.113.9";
  want.Host = "Shop.Example";
  want.Protocol = "HTTP/1.1";
  want.Connection = "keep-alive";
  want.XRequestedWith = "XMLHttpRequest";
  want.AcceptEncoding = "gzip";
  want.AcceptLanguage = "fr-CH";
  want.Accept = "text/html";
  want.Cookie = "session=abc";
  // The host's case is kept; only the scheme is brought to lower case.
  want.Url = "http://Shop.Example/cart?id=7&x=%zz";
  EXPECT_EQ(records[0], want) << records[0].String();

  data::Request six;
  six.Url = "/api/v1";
  six.IpSrc = "2001:db8::10";
  six.IpDst = "2001:db8::20";
  six.PortSrc = 40002;
  six.PortDst = 8080;
  six.TcpSeq = 4;
  six.CreatedAt = (kT0 + 3) * 1'000'000'000 + 7'000;
  six.Method = "POST";
  six.UserAgent = "six";
  six.Source = "2001:db8::10";
  six.Protocol = "HTTP/1.0";
  EXPECT_EQ(records[1], six) << records[1].String();

  // One error line for each packet that yields no record, and capture went on after them.
  EXPECT_EQ(CountOf(result.out, "level=error msg=\"the packets application layer is empty\""), 1)
      << result.out;
  EXPECT_EQ(CountOf(result.out, "level=error msg=\"application layer is too small\""), 1);
  EXPECT_EQ(CountOf(result.out,
                    "level=error msg=\"Failed to parse HTTP header: invalid method "
                    "\\\"HTTP/1.1\\\"\""),
            1);
  EXPECT_EQ(CountOf(result.out, "level=error msg=\"Failed to parse HTTP header: unexpected EOF\""),
            1);
  EXPECT_EQ(CountOf(result.out, "msg=\"reading incoming HTTP requests on " + file + " tcp\\n\""),
            1);
}

TEST(CaptureIntegrationTest, FilterKeepsOnlyRequestsToPort80) {
  NatsServer server;
  Subscriber sub(server.Url(), "port80");
  TempDir dir;
  const std::string file = dir.File("both.pcap");
  const std::string get =
      "GET /only HTTP/1.1\r\nHost: h.example\r\nUser-Agent: filter-test\r\n\r\n";
  {
    PcapFileWriter w(file, DLT_EN10MB);
    for (std::uint32_t i = 0; i < 50; ++i) {
      w.Write(EthernetTcp4("192.0.2.1", "192.0.2.2", 40000, 80, i, get), kT0, i);
      w.Write(EthernetTcp4("192.0.2.2", "192.0.2.1", 80, 40000, i, "", 0x10), kT0, i);
      w.Write(EthernetTcp4("192.0.2.1", "192.0.2.2", 40000, 8080, i, get), kT0, i);
    }
  }
  const auto result =
      kiv::testing::Run(KivSpec(dir, server, "port80",
                                {"--pcap-replay=" + file, "--filter=tcp dst port 80", "--quiet"}),
                        60s);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  ASSERT_EQ(sub.WaitFor(50, 10s), 50u);
  for (const auto& r : sub.Records()) EXPECT_EQ(r.PortDst, 80u);
  EXPECT_EQ(result.out.find("level=error"), std::string::npos) << result.out;
}

TEST(CaptureIntegrationTest, LiveCaptureOnLoopback) {
  NatsServer server;
  Subscriber sub(server.Url(), "live");
  TempDir dir;
  testing::LoopbackListener listener;
  const std::string filter = "tcp dst port " + std::to_string(listener.Port());
  kiv::testing::Subprocess kiv(
      KivSpec(dir, server, "live", {"--interface=lo", "--filter=" + filter}));
  ASSERT_TRUE(kiv.WaitForOutput("reading incoming HTTP requests on lo " + filter, 20s))
      << kiv.Stdout();
  // The capture opens right after that line and may hold packets up to its 3 s read time-out:
  // send until a record arrives.
  std::set<std::uint32_t> clientPorts;
  bool arrived = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!arrived && std::chrono::steady_clock::now() < deadline) {
    clientPorts.insert(testing::SendOnce(
        listener.Port(),
        "GET /live?n=1 HTTP/1.1\r\nHost: loop.example\r\nUser-Agent: kiv-live-test\r\n\r\n"));
    arrived = sub.WaitFor(1, 1500ms) >= 1;
  }
  ASSERT_TRUE(arrived) << kiv.Stdout();
  const auto r = sub.Records().front();
  EXPECT_EQ(r.Url, "/live?n=1");
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Host, "loop.example");
  EXPECT_EQ(r.UserAgent, "kiv-live-test");
  EXPECT_EQ(r.IpSrc, "127.0.0.1");
  EXPECT_EQ(r.IpDst, "127.0.0.1");
  EXPECT_EQ(r.PortDst, listener.Port());
  EXPECT_TRUE(clientPorts.contains(r.PortSrc)) << r.PortSrc;
  EXPECT_GT(r.CreatedAt, kT0 * 1'000'000'000);

  kiv.Signal(SIGTERM);
  const auto status = kiv.Wait(15s);
  ASSERT_TRUE(status.has_value()) << kiv.Stdout();
  EXPECT_EQ(*status, 0) << kiv.Stdout();
}

TEST(CaptureIntegrationTest, FilterThatDoesNotCompileEndsKivAtStart) {
  NatsServer server;
  TempDir dir;
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  bpf_program program{};
  ASSERT_NE(pcap_compile(dead, &program, "tcp port eighty", 1, PCAP_NETMASK_UNKNOWN), 0);
  const std::string libpcapText = pcap_geterr(dead);
  pcap_close(dead);

  const auto result = kiv::testing::Run(
      KivSpec(dir, server, "never", {"--interface=lo", "--filter=tcp port eighty", "--quiet"}),
      30s);
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("level=fatal msg=\"" + libpcapText + "\""), std::string::npos)
      << result.out;
}

// kiv's standard output as a pipe that the test reads only when it wants to: while it does not,
// every log line, and with --trace every record, waits for it.
class HeldOutput {
 public:
  explicit HeldOutput(const std::string& path) : path_(path) {
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open the fifo");
    // The smallest pipe: a few lines fill it.
    fcntl(fd_, F_SETPIPE_SZ, 4096);
  }
  ~HeldOutput() {
    if (fd_ >= 0) close(fd_);
  }

  // The command that runs proc with its standard output going into the pipe.
  kiv::testing::ProcessSpec Around(kiv::testing::ProcessSpec proc) const {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >" + path_};
    argv.insert(argv.end(), proc.argv.begin(), proc.argv.end());
    proc.argv = std::move(argv);
    return proc;
  }

  // Reads until text has been seen, the writer closed the pipe, or the timeout passed.
  bool ReadUntil(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.empty() || out_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        out_.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 && writerSeen_) {
        return text.empty();
      } else if (n == 0) {
        std::this_thread::sleep_for(10ms);  // the writer has not opened it yet
      }
      if (n > 0) writerSeen_ = true;
    }
    return true;
  }
  const std::string& Output() const { return out_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool writerSeen_ = false;
  std::string out_;
};

TEST(CaptureIntegrationTest, StopPublishesEveryPacketAlreadyRead) {
  NatsServer server;
  Subscriber sub(server.Url(), "stopped");
  TempDir dir;
  const std::string file = dir.File("queued.pcap");
  // Fewer packets than the capture holds between its reader and the request queue: with the
  // output held, the whole file is read and most of it waits in the packet queue.
  constexpr std::uint32_t kPackets = 1'500;
  {
    PcapFileWriter w(file, DLT_EN10MB);
    for (std::uint32_t i = 0; i < kPackets; ++i) {
      w.Write(EthernetTcp4("192.0.2.1", "192.0.2.2", 40000, 80, i,
                           "GET /queued/" + std::to_string(i) +
                               " HTTP/1.1\r\nHost: h.example\r\nUser-Agent: t\r\n\r\n"),
              kT0, 0);
    }
  }
  HeldOutput out(dir.File("stdout"));
  kiv::testing::Subprocess kiv(
      out.Around(KivSpec(dir, server, "stopped", {"--pcap-replay=" + file, "--trace"})));
  ASSERT_TRUE(out.ReadUntil("reading incoming HTTP requests on " + file, 20s)) << out.Output();
  // From here the output is not read: each record waits for its trace line to be written, and
  // the packets behind it wait in the queues. Once nothing more arrives, the capture is stuck
  // with the file read.
  std::size_t seen = sub.Count();
  for (;;) {
    const std::size_t now = sub.WaitFor(seen + 1, 1s);
    if (now == seen) break;
    seen = now;
  }
  ASSERT_LT(seen, kPackets / 2);

  kiv.Signal(SIGTERM);
  ASSERT_TRUE(out.ReadUntil("", 30s)) << out.Output();
  const auto status = kiv.Wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << out.Output();
  EXPECT_EQ(sub.WaitFor(kPackets, 10s), kPackets) << out.Output();
  std::set<std::uint32_t> seqs;
  for (const auto& r : sub.Records()) seqs.insert(r.TcpSeq);
  EXPECT_EQ(seqs.size(), kPackets);
}

}  // namespace
}  // namespace kiv::processor
