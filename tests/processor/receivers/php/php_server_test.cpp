// The endpoint's server under pressure: a busy port, a full request queue, a stop with posts
// in hand, slow heads, slow bodies and idle kept-alive connections, bodies that are too long, and
// many posters at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "nats_server.h"
#include "record_reader.h"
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
  // Sends without waiting; false once the peer has closed or reset the connection.
  bool TrySend(const std::string& s) {
    return send(fd_, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(s.size());
  }
  // Reads what has arrived without waiting; false once the peer has closed the connection.
  bool Alive() {
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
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
  while (queue.Size() < queue.Capacity()) queue.Send(BatchOf({&filler, 1}));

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
  EXPECT_EQ(endpoint.Records().Receive()->Url, "/filler");
  EXPECT_EQ(reply.get(), 200);
  EXPECT_TRUE(endpoint.Stop().has_value());
  std::optional<data::Request> last;
  while (auto r = endpoint.Records().TryReceive()) last = std::move(r);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, BaseRecord());
}

// Connections that behave like slow or idle clients: each sends its first bytes at once, then
// one more byte of trickle every 200 ms (none when trickle is empty), and reads whatever comes
// back, until the server closes it. Notes how long each lasted.
class HostileClients {
 public:
  using Clock = std::chrono::steady_clock;

  HostileClients(int port, int count, const std::string& first, std::string trickle)
      : trickle_(std::move(trickle)) {
    for (int i = 0; i < count; ++i) {
      auto c = std::make_unique<RawClient>(port);
      EXPECT_TRUE(c->Connected());
      c->Send(first);
      clients_.push_back(std::move(c));
    }
    started_ = Clock::now();
    lifetimes_.resize(clients_.size());
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  // How many the server has closed so far.
  std::size_t Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Waits until the server has closed every one; their lifetimes, or nothing at the timeout.
  std::vector<std::chrono::milliseconds> WaitAllClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [this] { return closed_ == clients_.size(); })) return {};
    return lifetimes_;
  }

 private:
  void run(std::stop_token stop) {
    std::size_t next = 0;  // the byte of trickle sent next
    std::vector<bool> done(clients_.size(), false);
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (done[i]) continue;
        if (!clients_[i]->Alive() || (!trickle_.empty() && !clients_[i]->TrySend(trickle_.substr(
                                                               next % trickle_.size(), 1)))) {
          done[i] = true;
          std::lock_guard lock(mu_);
          lifetimes_[i] =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
          ++closed_;
          changed_.notify_all();
        }
      }
      ++next;
      // The pace of a slow client; a stop ends the wait at once.
      std::unique_lock lock(paceMu_);
      pace_.wait_for(lock, stop, 200ms, [] { return false; });
    }
  }

  std::string trickle_;
  std::vector<std::unique_ptr<RawClient>> clients_;
  Clock::time_point started_;
  std::mutex mu_;  // guards closed_ and lifetimes_
  std::condition_variable changed_;
  std::size_t closed_ = 0;
  std::vector<std::chrono::milliseconds> lifetimes_;
  std::mutex paceMu_;
  std::condition_variable_any pace_;
  std::jthread thread_;  // last: it uses the members above
};

// Slow heads, slow bodies and idle kept-alive connections, several per worker: a normal post is
// answered while they are all still open, and the server closes each of them on time. The
// slow ones send a byte every 200 ms, far more often than any per-read time-out, so only a
// deadline for the whole request ends them.
TEST(PhpServerTest, SlowAndIdleClientsCostNoWorkerAndAreClosedOnTime) {
  processor::PhpServerOptions options;
  options.workers = 2;
  options.requestTimeout = 3s;
  options.keepAliveTimeout = 1500ms;
  const std::string body = Form(Json(BaseMembers()));
  const std::string post = "POST /php HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(kForm) +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  struct Case {
    const char* name;
    std::string first;
    std::string trickle;
    std::chrono::milliseconds limit;  // after which the server closes them
  };
  const Case cases[] = {
      {"slow head", "POST /php HTTP/1.1\r\nHost: x\r\nX-Slow: ", std::string(1000, 'a'),
       options.requestTimeout},
      {"slow body",
       "POST /php HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(kForm) +
           "\r\nContent-Length: 100000\r\n\r\nlog=",
       std::string(1000, 'a'), options.requestTimeout},
      {"idle keep-alive", post, "", options.keepAliveTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningEndpoint endpoint(options);
    HostileClients hostile(endpoint.Port(), 8, c.first, c.trickle);
    httplib::Client client("127.0.0.1", endpoint.Port());
    client.set_read_timeout(20s);
    const auto res = client.Post("/php", body, kForm);
    const std::size_t closedBeforeTheAnswer = hostile.Closed();
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(closedBeforeTheAnswer, 0u) << "the post waited for the hostile clients to go";
    client.stop();

    const auto lifetimes = hostile.WaitAllClosed(c.limit + 10s);
    ASSERT_EQ(lifetimes.size(), 8u) << "not every hostile client was closed";
    for (const auto lifetime : lifetimes) {
      EXPECT_GE(lifetime, c.limit - 300ms);
      EXPECT_LE(lifetime, c.limit + 5s);
    }
    // The idle ones posted once each before the normal post.
    std::size_t records = 0;
    while (endpoint.Records().TryReceive()) ++records;
    EXPECT_EQ(records, c.trickle.empty() ? 9u : 1u);
  }
}

// At the cap on connections, a new client takes the place of one that waits for a request;
// one that is sending a request keeps its place, and the client waits in the backlog.
TEST(PhpServerTest, AtTheConnectionCapANewClientTakesAnIdlePlace) {
  processor::PhpServerOptions options;
  options.maxConnections = 2;
  options.keepAliveTimeout = 60s;
  options.requestTimeout = 60s;
  RunningEndpoint endpoint(options);
  RawClient slow(endpoint.Port());
  RawClient idle(endpoint.Port());
  ASSERT_TRUE(slow.Connected());
  ASSERT_TRUE(idle.Connected());
  slow.Send("POST /php HTTP/1.1\r\n");

  httplib::Client client("127.0.0.1", endpoint.Port());
  client.set_read_timeout(20s);
  const auto res = client.Post("/php", Form(Json(BaseMembers())), kForm);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // Long before their time-outs, the idle connection was closed and the slow one kept.
  EXPECT_EQ(idle.ReceiveAll(20s), "");
  EXPECT_TRUE(slow.Alive());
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
  EXPECT_FALSE(endpoint.Records().TryReceive());
}

TEST(PhpServerTest, WhatIsNoRequestIsAnsweredAndClosed) {
  RunningEndpoint endpoint;
  const struct {
    std::string bytes;
    std::string status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /" + std::string(9000, 'a'), "HTTP/1.1 414 "},
      {"POST /php HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RawClient raw(endpoint.Port());
    ASSERT_TRUE(raw.Connected());
    raw.Send(c.bytes);
    // The whole answer, up to the server's close.
    const std::string answer = raw.ReceiveAll(20s);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  }
  EXPECT_FALSE(endpoint.Records().TryReceive());
}

TEST(PhpServerTest, AClientThatExpectsContinueGetsItBeforeSendingTheBody) {
  RunningEndpoint endpoint;
  RawClient raw(endpoint.Port());
  ASSERT_TRUE(raw.Connected());
  const std::string body = Form(Json(BaseMembers()));
  raw.Send("POST /php HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(kForm) +
           "\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(raw.Receive(20s), "HTTP/1.1 100 Continue\r\n\r\n");
  raw.Send(body);
  const std::string answer = raw.ReceiveAll(20s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with(kBaseReply)) << answer;
  EXPECT_TRUE(endpoint.Records().TryReceive());
}

// What all connections hold together has a bound: a body that would pass it is refused, and
// once its connection is closed the others are served as before.
TEST(PhpServerTest, ARequestPastTheBoundOnHeldBytesIsRefused) {
  processor::PhpServerOptions options;
  options.heldBytesLimit = 64 << 10;
  RunningEndpoint endpoint(options);
  {
    RawClient big(endpoint.Port());
    ASSERT_TRUE(big.Connected());
    big.Send("POST /php HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(kForm) +
             "\r\nContent-Length: 200000\r\n\r\nlog=" + std::string(100000, 'a'));
    const std::string answer = big.ReceiveAll(20s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  }
  httplib::Client client("127.0.0.1", endpoint.Port());
  client.set_read_timeout(20s);
  const auto res = client.Post("/php", Form(Json(BaseMembers())), kForm);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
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
  EXPECT_TRUE(endpoint.Records().TryReceive());
  EXPECT_TRUE(endpoint.Records().TryReceive());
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
  const auto record = endpoint.Records().TryReceive();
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
      auto r = endpoint.Records().Receive(endpoint.Channels().Stop.get_token());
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
