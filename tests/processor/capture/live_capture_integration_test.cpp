// The capture source on real interfaces, in process: capturing on lo, resets, and a device
// that goes away under the capture.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channels_drain.h"
#include "loopback_http.h"
#include "processor/capture/live_capture.h"
#include "record_reader.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;
using Drain = kiv::testing::ChannelsDrain;
using testing::LoopbackListener;
using testing::SendOnce;

config::Config liveConfig(const std::string& device, const std::string& filter) {
  config::Config c;
  c.Interface = device;
  c.SnapshotLen = 8192;
  c.Filter = filter;
  c.Protocol = "http";
  return c;
}

std::string head(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: loop.example\r\nUser-Agent: live-test/1\r\n\r\n";
}

// Starts Process on its own thread, as the run loop would run it on the main thread.
struct Running {
  Channels channels;
  Drain drain{channels};
  std::unique_ptr<Processor> capture;
  std::future<base::Status> done;

  explicit Running(const config::Config& config) {
    auto built = NewLiveCapture(config, channels);
    if (!built) throw std::runtime_error(built.error().text);
    capture = std::move(*built);
    done = std::async(std::launch::async,
                      [this, &config] { return capture->Process(config, channels); });
  }
  ~Running() {
    channels.Stop.request_stop();
    if (done.valid()) done.wait();
    drain.Finish();
  }
};

// Sends requests until one is captured: a capture may hold packets for up to its 3 s read
// time-out before handing them over, and it may not be open yet when the first is sent.
// The client ports used go to clientPorts.
bool sendUntilCaptured(Drain& drain, std::uint16_t port, std::size_t already,
                       std::set<std::uint32_t>& clientPorts) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    clientPorts.insert(SendOnce(port, head("/live/" + std::to_string(i))));
    if (drain.WaitUntil(
            [&](std::size_t records, std::size_t, std::size_t) { return records > already; },
            1500ms)) {
      return true;
    }
  }
  return false;
}

TEST(LiveCaptureLoopbackTest, CapturesRequestsOnLo) {
  LoopbackListener listener;
  const std::string filter = "tcp dst port " + std::to_string(listener.Port());
  const config::Config config = liveConfig("lo", filter);
  Running run(config);
  ASSERT_TRUE(run.drain.WaitUntil([](auto, auto, std::size_t infos) { return infos >= 1; }, 5s));
  EXPECT_EQ(run.drain.Infos()[0], "reading incoming HTTP requests on lo " + filter + "\n");

  std::set<std::uint32_t> clientPorts;
  ASSERT_TRUE(sendUntilCaptured(run.drain, listener.Port(), 0, clientPorts));
  const auto records = run.drain.Records();
  const data::Request& r = records.front();
  EXPECT_TRUE(r.Url.starts_with("/live/")) << r.Url;
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Host, "loop.example");
  EXPECT_EQ(r.Origin, "loop.example");
  EXPECT_EQ(r.UserAgent, "live-test/1");
  EXPECT_EQ(r.Protocol, "HTTP/1.1");
  EXPECT_EQ(r.IpSrc, "127.0.0.1");
  EXPECT_EQ(r.IpDst, "127.0.0.1");
  EXPECT_EQ(r.Source, "127.0.0.1");
  EXPECT_EQ(r.PortDst, listener.Port());
  EXPECT_TRUE(clientPorts.contains(r.PortSrc)) << r.PortSrc;
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(r.CreatedAt, now);
  EXPECT_GT(r.CreatedAt, now - std::chrono::nanoseconds(60s).count());
  EXPECT_EQ(r.CreatedAt % 1000, 0);

  // The handshake and the client's acknowledgements carry no payload.
  EXPECT_FALSE(run.drain.Errors().empty());
  for (const auto& e : run.drain.Errors()) EXPECT_EQ(e, "the packets application layer is empty");

  run.channels.Stop.request_stop();
  ASSERT_EQ(run.done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.done.get().has_value());
}

TEST(LiveCaptureLoopbackTest, ResetsReopenTheCaptureAndRepeatTheLine) {
  LoopbackListener listener;
  const std::string filter = "tcp dst port " + std::to_string(listener.Port());
  config::Config config = liveConfig("lo", filter);
  config.ResetLiveCaptureAfter = 4s;
  Running run(config);
  // Two resets after the first opening.
  ASSERT_TRUE(run.drain.WaitUntil([](auto, auto, std::size_t infos) { return infos >= 3; }, 20s));
  for (const auto& line : run.drain.Infos()) {
    EXPECT_EQ(line, "reading incoming HTTP requests on lo " + filter + "\n");
  }
  // The re-opened capture captures.
  std::set<std::uint32_t> clientPorts;
  EXPECT_TRUE(sendUntilCaptured(run.drain, listener.Port(), 0, clientPorts));
  run.channels.Stop.request_stop();
  ASSERT_EQ(run.done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.done.get().has_value());
}

// A reset that comes while the pipeline is held (nothing publishes, the workers wait, the packet
// queue fills) hands everything the old capture had read to the workers before closing it.
TEST(LiveCaptureLoopbackTest, AResetLosesNoPacketAlreadyRead) {
  LoopbackListener listener;
  // Only the requests' data segments: every captured packet is a request.
  const std::string filter =
      "tcp dst port " + std::to_string(listener.Port()) + " and (tcp[tcpflags] & tcp-push != 0)";
  config::Config config = liveConfig("lo", filter);
  config.Quiet = true;
  config.ResetLiveCaptureAfter = 1s;
  Channels channels;
  auto built = NewLiveCapture(config, channels);
  ASSERT_TRUE(built.has_value()) << built.error().text;
  std::jthread errors([&] {
    while (auto e = channels.ErrorChan.Receive()) ADD_FAILURE() << e->text;
  });
  auto done = std::async(std::launch::async, [&] { return (*built)->Process(config, channels); });

  // More than the request queue and the workers hold, less than they and the packet queue do.
  constexpr int kRequests = 1500;
  std::set<std::string> sent;
  for (int i = 0; i < kRequests; ++i) {
    const std::string url = "/held/" + std::to_string(i);
    if (SendOnce(listener.Port(), head(url)) != 0) sent.insert(url);
  }
  // Past the next reset: it is due while the pipeline is still held.
  std::this_thread::sleep_for(1500ms);
  std::set<std::string> got;
  std::mutex mu;
  std::condition_variable changed;
  std::jthread publisher([&] {
    for (kiv::testing::RecordReader reader(channels.ReqChan); auto r = reader.Receive();) {
      std::lock_guard lock(mu);
      got.insert(r->Url);
      changed.notify_all();
    }
  });
  {
    std::unique_lock lock(mu);
    changed.wait_for(lock, 30s, [&] { return got.size() >= sent.size(); });
  }
  channels.Stop.request_stop();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  kiv::testing::CloseChannels(channels);
  publisher.join();
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(got, sent);
}

TEST(LiveCaptureLoopbackTest, OpenErrorsAreLibpcapTexts) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  ASSERT_EQ(pcap_open_live("kiv-no-such0", 8192, 0, 3000, errbuf), nullptr);
  // With a kernel buffer size the capture is opened step by step; the texts stay the same.
  for (const std::int64_t bufferSize : {0, 65536}) {
    SCOPED_TRACE(bufferSize);
    Channels channels;
    Drain drain(channels);
    config::Config config = liveConfig("kiv-no-such0", "tcp");
    config.CaptureBufferSize = bufferSize;
    auto built = NewLiveCapture(config, channels);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text, errbuf);
    // The start-up line still came first.
    drain.Finish();
    EXPECT_EQ(drain.Infos(),
              std::vector<std::string>{"reading incoming HTTP requests on kiv-no-such0 tcp\n"});
  }
}

// A UDP socket on 127.0.0.1 that is never read: datagrams sent to it cross lo and stay there.
class SilentUdpPort {
 public:
  SilentUdpPort() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("cannot bind a UDP socket on 127.0.0.1");
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentUdpPort() { close(fd_); }
  std::uint16_t Port() const { return port_; }

  // Sends n datagrams of 64 bytes to the port as fast as the kernel takes them.
  void Burst(int n) const {
    const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string payload(64, 'x');
    for (int i = 0; i < n; ++i) {
      sendto(out, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    close(out);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(LiveCaptureDropsTest, DropsAreReportedOnceASecondWithTheDevice) {
  SilentUdpPort udp;
  config::Config config = liveConfig("lo", "udp and dst port " + std::to_string(udp.Port()));
  config.Quiet = true;
  config.CaptureBufferSize = 65536;  // a few hundred small packets
  Channels channels;
  auto built = NewLiveCapture(config, channels);
  ASSERT_TRUE(built.has_value()) << built.error().text;
  auto done = std::async(std::launch::async, [&] { return (*built)->Process(config, channels); });
  // Nobody takes the errors yet: every datagram is an error ("the packet's TCP layer is
  // empty"), so the workers wait, the queues fill up, the reader waits, and the burst overflows
  // the small kernel buffer.
  udp.Burst(20'000);

  std::mutex mu;
  std::condition_variable seen;
  std::vector<std::string> drops;
  std::jthread errors([&] {
    while (auto e = channels.ErrorChan.Receive()) {
      if (e->text.starts_with("packets dropped on ")) {
        std::lock_guard lock(mu);
        drops.push_back(e->text);
        seen.notify_all();
      }
    }
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(seen.wait_for(lock, 20s, [&] { return !drops.empty(); }));
    const std::regex shape(
        R"(packets dropped on lo: ([0-9]+) by the kernel, 0 by the interface, of ([0-9]+) received)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(drops[0], m, shape)) << drops[0];
    EXPECT_GT(std::stoul(m[1]), 0u);
    EXPECT_GE(std::stoul(m[2]), std::stoul(m[1]));
  }
  channels.Stop.request_stop();
  ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  kiv::testing::CloseChannels(channels);
  // Reported as they happened: the burst is over, so one line covers it.
  std::lock_guard lock(mu);
  EXPECT_EQ(drops.size(), 1u) << ::testing::PrintToString(drops);
}

// A veth pair that the test can take away under the capture. Its names hold the process id
// and a count, so that runs side by side (or one left behind by a killed run) never meet.
class VethPair {
 public:
  VethPair() {
    static int made = 0;
    const std::string tag = "kv" + std::to_string(::getpid()) + "n" + std::to_string(made++);
    name_ = tag + "a";  // at most 15 characters: a 7-digit id and a count below 100
    const std::string peer = tag + "b";
    ok_ = std::system(
              ("ip link add " + name_ + " type veth peer name " + peer + " 2>/dev/null").c_str()) ==
              0 &&
          std::system(("ip link set " + name_ + " up && ip link set " + peer + " up").c_str()) == 0;
  }
  ~VethPair() { Remove(); }
  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }
  void Remove() {
    if (ok_) std::system(("ip link del " + name_ + " 2>/dev/null").c_str());
    ok_ = false;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

TEST(LiveCaptureDeviceLossTest, WithoutResetsProcessEndsWithAnError) {
  VethPair veth;
  if (!veth.Ok()) GTEST_SKIP() << "cannot create a veth pair here";
  config::Config config = liveConfig(veth.Name(), "tcp");
  config.Quiet = true;
  Running run(config);
  veth.Remove();
  ASSERT_EQ(run.done.wait_for(15s), std::future_status::ready);
  const base::Status st = run.done.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text.starts_with("packet capture on " + veth.Name() + " ended: "))
      << st.error().text;
}

TEST(LiveCaptureDeviceLossTest, WithResetsTheSourceWaitsForTheNextTick) {
  VethPair veth;
  if (!veth.Ok()) GTEST_SKIP() << "cannot create a veth pair here";
  config::Config config = liveConfig(veth.Name(), "tcp");
  config.ResetLiveCaptureAfter = 500ms;
  Running run(config);
  ASSERT_TRUE(run.drain.WaitUntil([](auto, auto, std::size_t infos) { return infos >= 1; }, 5s));
  veth.Remove();
  // Every tick tries again (and fails to open the device); Process keeps running.
  ASSERT_TRUE(run.drain.WaitUntil([](auto, auto, std::size_t infos) { return infos >= 4; }, 20s));
  EXPECT_EQ(run.done.wait_for(0s), std::future_status::timeout);
  run.channels.Stop.request_stop();
  ASSERT_EQ(run.done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.done.get().has_value());
  EXPECT_TRUE(run.drain.Records().empty());
}

}  // namespace
}  // namespace kiv::processor
