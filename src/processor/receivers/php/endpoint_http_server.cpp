#include "processor/receivers/php/endpoint_http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "processor/capture/worker_pool.h"

namespace kiv::processor {
namespace {

// The framework's task queue on a fixed pool: a full queue holds the accepting thread back,
// and the listen backlog holds further clients.
class BoundedTaskQueue final : public httplib::TaskQueue {
 public:
  BoundedTaskQueue(std::size_t workers, std::size_t pending)
      : pool_(workers, pending, [](std::function<void()>&& fn) { fn(); }) {}
  void enqueue(std::function<void()> fn) override { pool_.Submit(std::move(fn)); }
  // Lets the workers finish the connections they hold and those queued, then joins them.
  void shutdown() override { pool_.Finish(); }

 private:
  WorkerPool<std::function<void()>> pool_;
};

// One address per socket, like other servers: no second process on the same port unnoticed.
// IPv6 sockets take IPv4 clients too.
void socketOptions(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
    int no = 0;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
}

timeval timeoutOf(std::chrono::seconds d) { return timeval{static_cast<time_t>(d.count()), 0}; }

// One connection's byte stream for the framework. Reads come from a buffer refilled by recv,
// which waits at most the socket's receive time-out; writes gather in a buffer that goes out
// in one send when the request is done, or before the next read would wait for the client
// (the answer to "Expect: 100-continue" for instance).
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, const PhpServerOptions& options)
      : sock_(sock),
        readTimeoutMs_(static_cast<int>(options.readTimeout.count() * 1000)),
        writeTimeoutMs_(static_cast<int>(options.writeTimeout.count() * 1000)) {}

  // Whatever was written goes out first: the client may be waiting for it.
  bool is_readable() const override {
    return readPos_ < readEnd_ || (Flush() && waitFor(POLLIN, readTimeoutMs_));
  }
  bool is_writable() const override { return waitFor(POLLOUT, writeTimeoutMs_); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (readPos_ == readEnd_) {
      if (!Flush()) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, readBuf_, sizeof readBuf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      readPos_ = 0;
      readEnd_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, readEnd_ - readPos_);
    std::memcpy(ptr, readBuf_ + readPos_, n);
    readPos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (failed_) return -1;
    if (out_.size() + size > kGatherLimit) {
      if (!Flush()) return -1;
      // A long part (a large reply body) goes out as it is rather than copied first.
      if (size >= kGatherLimit) return sendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(::getpeername, remote_);
    ip = remote_.ip;
    port = remote_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(::getsockname, local_);
    ip = local_.ip;
    port = local_.port;
  }
  socket_t socket() const override { return sock_; }

  // Sends what was written; false once sending failed (time-out or a closed connection).
  bool Flush() const {
    const bool ok = sendAll(out_.data(), out_.size());
    out_.clear();
    return ok;
  }

  // Bytes of the next request already read.
  bool HasBuffered() const { return readPos_ < readEnd_; }

 private:
  static constexpr std::size_t kGatherLimit = 64 << 10;

  bool sendAll(const char* data, std::size_t size) const {
    std::size_t sent = 0;
    while (!failed_ && sent < size) {
      const ssize_t n = ::send(sock_, data + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failed_ = true;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    return !failed_;
  }

  struct Address {
    bool known = false;
    std::string ip;
    int port = 0;
  };

  // The addresses do not change while the connection lasts: asked once, in the framework's
  // own form (numeric host as the system writes it).
  void addressOf(int (*query)(int, sockaddr*, socklen_t*), Address& out) const {
    if (out.known) return;
    out.known = true;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (query(sock_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    char host[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
      return;
    }
    out.ip = host;
    out.port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }

  bool waitFor(short events, int timeoutMs) const {
    pollfd p{sock_, events, 0};
    int n;
    do {
      n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return n > 0;
  }

  int sock_;
  int readTimeoutMs_;
  int writeTimeoutMs_;
  char readBuf_[16 << 10];
  std::size_t readPos_ = 0;
  std::size_t readEnd_ = 0;
  mutable std::string out_;
  mutable bool failed_ = false;
  mutable Address remote_;
  mutable Address local_;
};

}  // namespace

bool EndpointHttpServer::process_and_close_socket(socket_t sock) {
  const timeval readTimeout = timeoutOf(options_.readTimeout);
  const timeval writeTimeout = timeoutOf(options_.writeTimeout);
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &readTimeout, sizeof readTimeout);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &writeTimeout, sizeof writeTimeout);
  int yes = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

  ConnectionStream stream(sock, options_);
  bool ok = false;
  for (std::size_t left = options_.keepAliveMaxCount; left > 0; --left) {
    if (svr_sock_ == INVALID_SOCKET || (!stream.HasBuffered() && !awaitRequest(sock))) break;
    bool closed = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    ok = stream.Flush() && ok;
    if (!ok || closed) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

// Waits for the next request on a kept-alive connection: false when the client closed or sent
// nothing within the keep-alive time-out, or when the server stops accepting.
bool EndpointHttpServer::awaitRequest(socket_t sock) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options_.keepAliveTimeout;
  // Waits in slices so that a stop ends idle connections soon.
  constexpr int kSliceMs = 50;
  while (svr_sock_ != INVALID_SOCKET) {
    pollfd p{sock, POLLIN, 0};
    const int n = ::poll(&p, 1, kSliceMs);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
  }
  return false;
}

EndpointHttpServer::EndpointHttpServer(const PhpServerOptions& options) : options_(options) {
  new_task_queue = [workers = options.workers, pending = options.pendingConnections] {
    return new BoundedTaskQueue(workers, pending);
  };
  set_socket_options(socketOptions);
  set_read_timeout(options.readTimeout);
  set_write_timeout(options.writeTimeout);
  set_keep_alive_timeout(options.keepAliveTimeout.count());
  set_keep_alive_max_count(options.keepAliveMaxCount);
  set_tcp_nodelay(true);
}

bool EndpointHttpServer::BindListening(const std::string& host, int port) {
  const bool ok = port == 0 ? bind_to_any_port(host) > 0 : bind_to_port(host, port);
  // The framework listens with a short backlog; clients beyond the pool wait here.
  if (ok) ::listen(svr_sock_, SOMAXCONN);
  return ok;
}

}  // namespace kiv::processor
