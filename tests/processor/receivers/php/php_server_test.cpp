// The endpoint's server under pressure: a busy port, a full request queue, a stop with posts
// in hand, idle and slow clients, bodies that are too long, and many posters at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nats_server.h"
#include "running_endpoint.h"
#include "server_variables_fixture.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

// A raw loopback connection; closes on destruction.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(fd_); }
  bool Connected() const { return connected_; }
  void Send(const std::string& s) {
    ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Everything that arrives until the peer closes or timeout passes without data.
  std::string ReceiveAll(std::chrono::seconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    return out;
  }
  // What arrives until the end of the first head, the peer closes, or timeout passes.
  std::string Receive(std::chrono::seconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, n);
      if (out.find("\r\n\r\n") != std::string::npos) return out;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(PhpServerTest, AddressInUseEndsProcessWithTheFailure) {
  const int port = FreePort();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  processor::Channels channels;
  config::Config config;
  processor::PhpLogCapture capture("127.0.0.1:" + std::to_string(port));
  const auto st = capture.Process(config, channels);
  close(fd);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text,
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use");
}

TEST(PhpServerTest, FullQueueHoldsTheReplyAndStopFinishesThePostInHand) {
  RunningEndpoint endpoint;
  auto& queue = endpoint.Channels().ReqChan;
  data::Request filler;
  filler.Url = "/filler";
  while (queue.Size() < queue.Capacity()) queue.Send(filler);

  auto reply = std::async(std::launch::async, [port = endpoint.Port()] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30s);
    auto res = client.Post("/php", Form(Json(BaseMembers())), kForm);
    return res ? res->status : -1;
  });
  // The poster waits while the queue is full.
  EXPECT_EQ(reply.wait_for(300ms), std::future_status::timeout);

  // A stop takes no new connections but lets the post in hand finish.
  endpoint.Channels().Stop.request_stop();
  EXPECT_FALSE(RawClient(endpoint.Port()).Connected());
  EXPECT_EQ(queue.Receive()->Url, "/filler");
  EXPECT_EQ(reply.get(), 200);
  EXPECT_TRUE(endpoint.Stop().has_value());
  std::optional<data::Request> last;
  while (auto r = queue.TryReceive()) last = std::move(r);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, BaseRecord());
}

TEST(PhpServerTest, IdleAndSlowClientsDoNotTakeEveryWorker) {
  processor::PhpServerOptions options;
  options.workers = 2;
  options.pendingConnections = 2;
  options.readTimeout = 1s;
  options.keepAliveTimeout = 1s;
  RunningEndpoint endpoint(options);
  // More connections than workers: some say nothing, some stop in the middle of the head.
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<RawClient>(endpoint.Port()));
    ASSERT_TRUE(stalled.back()->Connected());
    if (i % 2 == 1) stalled.back()->Send("POST /php HTTP/1.1\r\nHost: x\r\n");
  }
  httplib::Client client("127.0.0.1", endpoint.Port());
  client.set_read_timeout(20s);
  const auto started = std::chrono::steady_clock::now();
  const auto res = client.Post("/php", Form(Json(BaseMembers())), kForm);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_TRUE(endpoint.Channels().ReqChan.TryReceive());
}

TEST(PhpServerTest, BodyTooLongIsRefusedBeforeItIsRead) {
  RunningEndpoint endpoint;
  const std::string head =
      "POST /php HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 40000000\r\n";
  for (const std::string extra : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(extra);
    RawClient raw(endpoint.Port());
    ASSERT_TRUE(raw.Connected());
    // Only the head and a little of the body are sent: the answer cannot wait for the rest.
    raw.Send(head + extra + "\r\nlog=");
    const std::string answer = raw.Receive(20s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  }
  EXPECT_FALSE(endpoint.Channels().ReqChan.TryReceive());
}

TEST(PhpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RunningEndpoint endpoint;
  RawClient raw(endpoint.Port());
  ASSERT_TRUE(raw.Connected());
  const std::string body = Form(Json(BaseMembers()));
  const std::string post = "POST /php HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(kForm) +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Two posts and a request for another path in one send, the last one closing.
  raw.Send(post + post + "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answers = raw.ReceiveAll(20s);
  const std::size_t first = answers.find(kBaseReply);
  ASSERT_NE(first, std::string::npos) << answers;
  const std::size_t second = answers.find(kBaseReply, first + 1);
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_TRUE(answers.starts_with("HTTP/1.1 200")) << answers;
  EXPECT_NE(answers.find("HTTP/1.1 404", second), std::string::npos) << answers;
  EXPECT_TRUE(answers.ends_with("404 page not found")) << answers;
  EXPECT_TRUE(endpoint.Channels().ReqChan.TryReceive());
  EXPECT_TRUE(endpoint.Channels().ReqChan.TryReceive());
}

TEST(PhpServerTest, ALongPostIsAnsweredWhole) {
  RunningEndpoint endpoint;
  // A reply far longer than what a connection gathers before sending.
  const std::string cookie(300000, 'c');
  const auto members = With(BaseMembers(), "HTTP_COOKIE", "\"" + cookie + "\"");
  httplib::Client client("127.0.0.1", endpoint.Port());
  client.set_read_timeout(20s);
  const auto res = client.Post("/php", Form(Json(members)), kForm);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(),
            std::string(kBaseReply).size() - std::string("a=1").size() + cookie.size());
  EXPECT_NE(res->body.find(cookie), std::string::npos);
  const auto record = endpoint.Channels().ReqChan.TryReceive();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Cookie, cookie);
}

TEST(PhpServerTest, ConcurrentPostersEachGetTheirRecord) {
  RunningEndpoint endpoint;
  constexpr int kPosters = 8;
  constexpr int kPosts = 50;
  std::set<std::uint32_t> ports;
  std::jthread drain([&] {
    while (ports.size() < kPosters * kPosts) {
      auto r = endpoint.Channels().ReqChan.Receive(endpoint.Channels().Stop.get_token());
      if (!r) return;
      ports.insert(r->PortSrc);
    }
  });
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        httplib::Client client("127.0.0.1", endpoint.Port());
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        for (int i = 0; i < kPosts; ++i) {
          const auto members =
              With(BaseMembers(), "REMOTE_PORT", std::to_string(10000 + p * kPosts + i));
          const auto res = client.Post("/php", Form(Json(members)), kForm);
          if (res && res->status == 200) ++ok;
        }
      });
    }
  }
  drain.join();
  EXPECT_EQ(ok.load(), kPosters * kPosts);
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kPosters * kPosts));
}

}  // namespace
}  // namespace kiv::testing
