#include "processor/receivers/php/endpoint_http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <unordered_set>
#include <utility>

#include "base/worker_pool.h"
#include "processor/receivers/php/http_request_reader.h"

namespace kiv::processor {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Room for one read; shared by every connection of the loop, so that waiting ones hold none.
constexpr std::size_t kReadSize = 64 << 10;
// How long a connection closing after its answer goes on reading what the client still sends.
constexpr auto kLinger = std::chrono::seconds(2);
// After a failure to accept for want of descriptors or memory, the next try waits this long.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether the client wants the connection closed after this request: HTTP/1.0 unless it asks
// to keep it, or "Connection: close".
bool clientCloses(const HttpRequest& r) {
  const std::string_view connection = r.Header("Connection");
  if (r.version == "HTTP/1.0") return !sameText(connection, "keep-alive");
  return sameText(connection, "close");
}

// The answer of the server itself to bytes that are no request it can read.
HttpResponse refusal(int status) {
  HttpResponse res;
  res.status = status;
  res.close = true;
  if (status == 503) {
    res.contentType = "text/plain";
    res.body = "too many requests in progress";
  }
  if (status == 413) {
    res.contentType = "text/plain";
    res.body = "request body too large";
  }
  return res;
}

// Failures of accept that pass: the next connection may well be accepted.
bool passingAcceptError(const asio::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::would_block ||
         ec == asio::error::try_again || ec == asio::error::interrupted || ec.value() == EMFILE ||
         ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

// A socket bound to the address and listening with the longest backlog the system allows, or
// -1 with errno set.
int listeningSocket(const addrinfo& a) {
  const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) return -1;
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // One address per socket: an IPv6 socket takes IPv4 clients too.
  if (a.ai_family == AF_INET6) {
    int no = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  if (::bind(fd, a.ai_addr, a.ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) return fd;
  const int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

}  // namespace

class EndpointHttpServer::Impl {
 public:
  class Connection;
  // One complete request (or a refusal) on its way to a worker.
  struct Job {
    std::shared_ptr<Connection> connection;
    HttpRequest request;
    int refusedStatus = 0;
  };

  Impl(const PhpServerOptions& options, EndpointHandlers handlers)
      : options_(options),
        handlers_(std::move(handlers)),
        acceptor_(io_),
        retry_(io_),
        // Each connection has at most one request with the workers: the queue never fills, so
        // the event loop never waits for a worker.
        pool_(options.workers, options.maxConnections,
              [this](Job&& job) { work(std::move(job)); }) {}

  ~Impl() { Stop(); }

  bool BindListening(const std::string& host, int port);
  base::ListenAddress Bound() const;
  bool Serve();
  void Stop();
  std::size_t OpenConnections() const { return openCount_.load(); }

  // Called by connections, on the event loop.
  void Dispatch(Job job) { pool_.Submit(std::move(job)); }
  void Closed(Connection* c);
  // Counts n more bytes held for requests; false (nothing counted) when that would pass the
  // bound on what all connections hold together.
  bool Charge(std::size_t n) {
    if (held_ + n > options_.heldBytesLimit) return false;
    held_ += n;
    return true;
  }
  void Release(std::size_t n) { held_ -= std::min(held_, n); }
  // A connection waits for its next request: a client waiting at the cap may take its place.
  void BecameIdle();

  const PhpServerOptions& Options() const { return options_; }
  const EndpointHandlers& Handlers() const { return handlers_; }
  bool Stopping() const { return stopping_.load(); }
  char* ReadBuffer() { return readBuffer_.get(); }

 private:
  void accept();
  void onAccept(const asio::error_code& ec, tcp::socket socket);
  void shutDown();
  void work(Job&& job);

  PhpServerOptions options_;
  EndpointHandlers handlers_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::atomic<int> listenFd_{-1};  // for Stop from another thread
  std::atomic<bool> stopping_{false};
  bool failed_ = false;
  // An accept, or at the cap a wait for a client, is pending.
  bool accepting_ = false;
  // At the cap a client waits, and no connection was idle to make room.
  bool clientWaiting_ = false;
  std::unordered_set<Connection*> open_;  // on the event loop only
  std::size_t held_ = 0;                  // bytes of requests held; on the event loop only
  std::atomic<std::size_t> openCount_{0};
  std::unique_ptr<char[]> readBuffer_ = std::make_unique<char[]>(kReadSize);
  // Last: its workers use the members above, and it is finished before they go.
  base::WorkerPool<Job> pool_;
};

// One accepted connection, on the event loop but while a worker makes its answer: then the
// worker sends the answer on the socket, and nothing on the loop touches it.
class EndpointHttpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        reader_(HttpReadLimits{}) {}

  void Start() {
    asio::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) remoteAddr_ = remote.address().to_string();
    awaitRequest();
  }

  // Ends the connection unless a worker has its request: that one is answered first.
  void CloseIfWaiting() {
    if (!handling_) close();
  }

  // On a worker: sends what it can of the answer at once; the loop sends the rest.
  void Answer(std::string text, bool closeAfter) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(socket_.native_handle(), text.data() + sent, text.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), text = std::move(text), sent, closeAfter]() mutable {
                 self->answered(std::move(text), sent, closeAfter);
               });
  }

  // Waits for its first or next request, with nothing of it received.
  bool Idle() const { return !handling_ && !readingRequest_ && socket_.is_open(); }

  std::size_t Served() const { return served_; }

 private:
  // Waits for the first byte of the next request, at most the keep-alive time.
  void awaitRequest() {
    if (server_.Stopping()) return close();
    readingRequest_ = false;
    arm(server_.Options().keepAliveTimeout);
    if (reader_.Held() > 0) return startRequest();
    waitReadable();
    server_.BecameIdle();
  }

  // The first bytes of a request are here: all of it must follow within the request time.
  void startRequest() {
    readingRequest_ = true;
    arm(server_.Options().requestTimeout);
    process();
  }

  void arm(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      // An expiry already on its way when the timer was set anew does not count.
      if (!ec && self->timer_.expiry() <= Clock::now()) self->close();
    });
  }

  void waitReadable() {
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const asio::error_code& ec) {
                         if (!ec) self->onReadable();
                       });
  }

  void onReadable() {
    if (!socket_.is_open()) return;
    asio::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(server_.ReadBuffer(), kReadSize), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return waitReadable();
    if (ec || n == 0) return close();
    // What every connection holds together has a bound: past it, this request is refused.
    if (!server_.Charge(n)) return refuseOverloaded();
    charged_ += n;
    reader_.Append(std::string_view(server_.ReadBuffer(), n));
    if (!readingRequest_) return startRequest();
    process();
  }

  void process() {
    switch (reader_.Next()) {
      case HttpRequestReader::Step::kMore:
        return waitReadable();
      case HttpRequestReader::Step::kHead:
        if (!server_.Handlers().wantsBody(reader_.Head())) return dispatch(reader_.Take(), 0);
        if (reader_.Head().version == "HTTP/1.1" &&
            sameText(reader_.Head().Header("Expect"), "100-continue") && !sendContinue()) {
          return close();
        }
        reader_.ReadBody();
        return process();
      case HttpRequestReader::Step::kRequest:
        return dispatch(reader_.Take(), 0);
      case HttpRequestReader::Step::kFailed: {
        HttpRequest head = reader_.Take();
        head.started = Clock::now();
        return dispatch(std::move(head), reader_.FailedStatus());
      }
    }
  }

  void refuseOverloaded() {
    HttpRequest head = reader_.Take();
    head.started = Clock::now();
    dispatch(std::move(head), 503);
  }

  // The interim answer is short and goes out on a socket with nothing else to send.
  bool sendContinue() {
    const ssize_t n = ::send(socket_.native_handle(), kContinue.data(), kContinue.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(kContinue.size());
  }

  void dispatch(HttpRequest request, int refusedStatus) {
    // No time limit while a worker has the request, and no expiry on its way may close the
    // socket under the worker.
    timer_.expires_at(Clock::time_point::max());
    handling_ = true;
    request.remoteAddr = remoteAddr_;
    server_.Dispatch(Job{shared_from_this(), std::move(request), refusedStatus});
  }

  // Back on the loop once the worker has sent what it could.
  void answered(std::string text, std::size_t sent, bool closeAfter) {
    handling_ = false;
    ++served_;
    // The request answered is let go; bytes of the next one stay charged.
    server_.Release(charged_ - std::min(charged_, reader_.Held()));
    charged_ = std::min(charged_, reader_.Held());
    if (!socket_.is_open()) return;
    if (sent == text.size()) return closeAfter ? lingerClose() : awaitRequest();
    arm(server_.Options().writeTimeout);
    auto rest = std::make_shared<std::string>(std::move(text));
    asio::async_write(
        socket_, asio::buffer(rest->data() + sent, rest->size() - sent),
        [self = shared_from_this(), rest, closeAfter](const asio::error_code& ec, std::size_t) {
          if (ec) return self->close();
          if (closeAfter) return self->lingerClose();
          self->timer_.cancel();
          self->awaitRequest();
        });
  }

  // The answer is out, but the client may still be sending what was never read (a refused body):
  // closing now would reset the connection and could cut the answer off before the client
  // reads it. So the connection ends its sending side and reads the rest away for a moment.
  void lingerClose() {
    asio::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    arm(kLinger);
    discard();
  }

  void discard() {
    socket_.async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
          if (ec || !self->socket_.is_open()) return;
          asio::error_code rec;
          const std::size_t n =
              self->socket_.read_some(asio::buffer(self->server_.ReadBuffer(), kReadSize), rec);
          if (rec == asio::error::would_block || rec == asio::error::try_again || (!rec && n > 0)) {
            return self->discard();
          }
          self->close();
        });
  }

  void close() {
    if (!socket_.is_open()) return;
    asio::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
    server_.Release(std::exchange(charged_, 0));
    server_.Closed(this);
  }

  Impl& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  HttpRequestReader reader_;
  std::string remoteAddr_;
  bool readingRequest_ = false;  // the timer runs the request time, not the keep-alive time
  bool handling_ = false;        // a worker has the request
  std::size_t charged_ = 0;      // bytes read and not yet let go
  std::size_t served_ = 0;
};

void EndpointHttpServer::Impl::work(Job&& job) {
  Connection& c = *job.connection;
  HttpRequest& req = job.request;
  const HttpResponse res =
      job.refusedStatus != 0 ? refusal(job.refusedStatus) : handlers_.handle(req);
  const std::size_t left =
      options_.keepAliveMaxCount - std::min(options_.keepAliveMaxCount, c.Served() + 1);
  const bool closeAfter =
      res.close || !req.bodyRead || clientCloses(req) || left == 0 || stopping_.load();
  c.Answer(ResponseText(res, closeAfter, req.method == "HEAD",
                        std::chrono::duration_cast<std::chrono::seconds>(options_.keepAliveTimeout),
                        left),
           closeAfter);
  handlers_.answered(req, res);
}

void EndpointHttpServer::Impl::BecameIdle() {
  if (!clientWaiting_) return;
  clientWaiting_ = false;
  accept();
}

void EndpointHttpServer::Impl::Closed(Connection* c) {
  open_.erase(c);
  openCount_.store(open_.size());
  // A connection fewer: room for one waiting in the backlog.
  if (!stopping_.load()) accept();
}

void EndpointHttpServer::Impl::accept() {
  if (accepting_ || stopping_.load() || !acceptor_.is_open()) return;
  accepting_ = true;
  clientWaiting_ = false;
  if (open_.size() < options_.maxConnections) {
    acceptor_.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
      accepting_ = false;
      onAccept(ec, std::move(socket));
    });
    return;
  }
  // At the cap, a client waiting in the backlog takes the place of a connection that only waits
  // for its next request; with none such, it waits until a connection closes.
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](const asio::error_code& ec) {
    accepting_ = false;
    if (ec || stopping_.load()) return;
    for (Connection* c : open_) {
      if (c->Idle()) {
        // Closing it accepts the waiting client.
        c->shared_from_this()->CloseIfWaiting();
        return;
      }
    }
    clientWaiting_ = true;
  });
}

void EndpointHttpServer::Impl::onAccept(const asio::error_code& ec, tcp::socket socket) {
  if (stopping_.load()) return;
  if (ec) {
    if (!passingAcceptError(ec)) {
      failed_ = true;
      return shutDown();
    }
    retry_.expires_after(kAcceptRetry);
    retry_.async_wait([this](const asio::error_code& e) {
      if (!e) accept();
    });
    return;
  }
  auto c = std::make_shared<Connection>(*this, std::move(socket));
  open_.insert(c.get());
  openCount_.store(open_.size());
  c->Start();
  accept();
}

// On the event loop: no more connections, and none left waiting.
void EndpointHttpServer::Impl::shutDown() {
  stopping_.store(true);
  asio::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  // Closing removes a connection from open_; those with a worker close after their answer.
  std::vector<std::shared_ptr<Connection>> waiting;
  for (Connection* c : open_) waiting.push_back(c->shared_from_this());
  for (auto& c : waiting) c->CloseIfWaiting();
}

bool EndpointHttpServer::Impl::BindListening(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    errno = EADDRNOTAVAIL;
    return false;
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  int err = EADDRNOTAVAIL;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = listeningSocket(*a);
    if (fd < 0) {
      err = errno;
      continue;
    }
    asio::error_code ec;
    acceptor_.assign(a->ai_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      errno = ec.value();
      return false;
    }
    listenFd_.store(fd);
    return true;
  }
  errno = err;
  return false;
}

base::ListenAddress EndpointHttpServer::Impl::Bound() const {
  base::ListenAddress out;
  if (!acceptor_.is_open()) return out;
  asio::error_code ec;
  const tcp::endpoint e = acceptor_.local_endpoint(ec);
  if (ec) return out;
  out.host = e.address().to_string();
  out.port = e.port();
  return out;
}

bool EndpointHttpServer::Impl::Serve() {
  if (!stopping_.load()) asio::post(io_, [this] { accept(); });
  io_.run();
  return !failed_;
}

void EndpointHttpServer::Impl::Stop() {
  stopping_.store(true);
  // Refuses new clients at once, whatever the loop is doing; the loop closes the rest.
  const int fd = listenFd_.exchange(-1);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  asio::post(io_, [this] { shutDown(); });
}

EndpointHttpServer::EndpointHttpServer(const PhpServerOptions& options, EndpointHandlers handlers)
    : impl_(std::make_unique<Impl>(options, std::move(handlers))) {}
EndpointHttpServer::~EndpointHttpServer() = default;
bool EndpointHttpServer::BindListening(const std::string& host, int port) {
  return impl_->BindListening(host, port);
}
base::ListenAddress EndpointHttpServer::Bound() const { return impl_->Bound(); }
bool EndpointHttpServer::Serve() { return impl_->Serve(); }
void EndpointHttpServer::Stop() { impl_->Stop(); }
std::size_t EndpointHttpServer::OpenConnections() const { return impl_->OpenConnections(); }

}  // namespace kiv::processor
