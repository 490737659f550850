#include "processor/receivers/syslog/syslog_server.h"

#include <fmt/format.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/log_pacing.h"
#include "base/sys_error.h"
#include "processor/receivers/syslog/syslog_connection.h"
#include "processor/receivers/syslog/syslog_framing.h"
#include "processor/receivers/syslog/syslog_header.h"
#include "processor/receivers/syslog/syslog_tls.h"

namespace kiv::processor {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// Datagrams waiting to be parsed.
constexpr std::size_t kDatagramQueue = 10;
// The longest a stopping server waits for its connections to drain.
constexpr std::chrono::seconds kDrainLimit{2};
// After a failed accept (out of descriptors, say) the listener waits this long, not spinning.
constexpr std::chrono::milliseconds kAcceptRetry{100};

std::string reason(const std::error_code& ec) {
  if (ec.category() == asio::system_category()) return base::ErrnoText(ec.value());
  return ec.message();
}

// How often UDP and TCP choose a port anew when asked for any port.
constexpr int kAnyPortAttempts = 20;

base::Error listenError(std::string_view network, std::string_view address, std::string_view op,
                        const std::error_code& ec) {
  return base::Error(fmt::format("listen {} {}: {}: {}", network, address, op, reason(ec)));
}

std::string endpointText(const udp::endpoint& ep) {
  const auto address = ep.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(ep.port());
  return address.to_string() + ":" + std::to_string(ep.port());
}

// host:port, with an IPv6 host in brackets; an empty host listens on every IPv4 address.
std::expected<std::pair<std::string, std::string>, base::Error> splitHostPort(
    const std::string& listen) {
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    return base::Fail(fmt::format("listen {}: missing port in address", listen));
  }
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  return std::pair{host, listen.substr(colon + 1)};
}

}  // namespace

struct SyslogServer::Impl {
  struct Datagram {
    std::string bytes;
    std::string client;
    std::int64_t received = 0;
  };

  base::Status listen(const SyslogServerOptions& options);
  base::Status listenUdp(const std::string& address, const udp::endpoint& at);
  base::Status listenTcp(const std::string& address, const tcp::endpoint& at);
  void run(SyslogSink& sink);
  void accept();
  void shutdownTcp();
  void acceptWaiting();
  void receiveDatagram();
  void queueDatagram(std::size_t n);
  void shutdownUdp();
  void parseDatagrams();

  SyslogSink* sink = nullptr;
  asio::io_context tcpIo{1};
  asio::io_context udpIo{1};
  std::unique_ptr<asio::ssl::context> tls;
  tcp::acceptor acceptor{tcpIo};
  asio::steady_timer acceptRetry{tcpIo};
  asio::steady_timer drainDeadline{tcpIo};
  SyslogConnectionContext connections;  // TCP thread only
  std::optional<udp::socket> udpSocket;
  std::vector<char> datagram = std::vector<char>(kMaxSyslogFrame);  // UDP thread only
  udp::endpoint from;                                               // UDP thread only
  bool udpStopping = false;                                         // UDP thread only
  base::Channel<Datagram> datagrams{kDatagramQueue};
  std::atomic<bool> shutdown{false};
  std::uint16_t port = 0;
  std::jthread tcpThread, udpThread, parseThread;
};

base::Status SyslogServer::Impl::listen(const SyslogServerOptions& options) {
  connections.maxConnections = options.maxConnections;
  const bool useTls = !options.tlsCert.empty() && !options.tlsKey.empty();
  if (useTls) {
    auto context = MakeSyslogTlsContext(options.tlsCert, options.tlsKey, options.tlsClientCA);
    if (!context) return std::unexpected(context.error());
    tls = std::move(*context);
  }
  const auto hostPort = splitHostPort(options.listen);
  if (!hostPort) return std::unexpected(hostPort.error());
  const auto& [host, service] = *hostPort;
  std::error_code ec;
  const auto flags = asio::ip::resolver_base::passive;
  udp::endpoint udpAt;
  if (!useTls) {
    udp::resolver resolver(udpIo);
    const auto found = resolver.resolve(host, service, flags, ec);
    if (ec || found.empty())
      return std::unexpected(listenError("udp", options.listen, "lookup", ec));
    udpAt = found.begin()->endpoint();
    if (auto st = listenUdp(options.listen, udpAt); !st) return st;
  }
  tcp::resolver resolver(tcpIo);
  const auto found = resolver.resolve(host, service, flags, ec);
  if (ec || found.empty()) return std::unexpected(listenError("tcp", options.listen, "lookup", ec));
  tcp::endpoint at = found.begin()->endpoint();
  if (!udpSocket) return listenTcp(options.listen, at);
  // Port 0 lets the UDP socket choose and TCP listens on the same port, which another TCP
  // socket may hold already: then both choose again.
  const bool anyPort = at.port() == 0;
  for (int attempt = 1;; ++attempt) {
    at.port(port);
    auto st = listenTcp(options.listen, at);
    if (st || !anyPort || attempt == kAnyPortAttempts) return st;
    acceptor.close(ec);
    udpSocket.reset();
    if (auto again = listenUdp(options.listen, udpAt); !again) return again;
  }
}

base::Status SyslogServer::Impl::listenUdp(const std::string& address, const udp::endpoint& at) {
  std::error_code ec;
  udpSocket.emplace(udpIo);
  if (udpSocket->open(at.protocol(), ec); ec) {
    return std::unexpected(listenError("udp", address, "socket", ec));
  }
  udpSocket->set_option(udp::socket::receive_buffer_size(static_cast<int>(kMaxSyslogFrame)), ec);
  if (udpSocket->bind(at, ec); ec) return std::unexpected(listenError("udp", address, "bind", ec));
  port = udpSocket->local_endpoint(ec).port();
  return {};
}

base::Status SyslogServer::Impl::listenTcp(const std::string& address, const tcp::endpoint& at) {
  std::error_code ec;
  if (acceptor.open(at.protocol(), ec); ec) {
    return std::unexpected(listenError("tcp", address, "socket", ec));
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(at, ec); ec) return std::unexpected(listenError("tcp", address, "bind", ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return std::unexpected(listenError("tcp", address, "listen", ec));
  }
  port = acceptor.local_endpoint(ec).port();
  return {};
}

void SyslogServer::Impl::run(SyslogSink& to) {
  sink = &to;
  connections.sink = &to;
  accept();
  tcpThread = std::jthread([this] { tcpIo.run(); });
  if (!udpSocket) return;
  receiveDatagram();
  udpThread = std::jthread([this] {
    udpIo.run();
    datagrams.Close();
  });
  parseThread = std::jthread([this] { parseDatagrams(); });
}

void SyslogServer::Impl::accept() {
  acceptor.async_accept([this](const std::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      acceptRetry.expires_after(kAcceptRetry);
      acceptRetry.async_wait([this](const std::error_code& e) {
        if (!e && acceptor.is_open()) accept();
      });
      return;
    }
    std::make_shared<SyslogConnection>(std::move(socket), tls.get(), connections)->Start();
    accept();
  });
}

// Connections the kernel completed before the stop may already hold messages: they are
// taken in and drained like the others rather than reset with the listening socket.
void SyslogServer::Impl::acceptWaiting() {
  std::error_code ec;
  acceptor.non_blocking(true, ec);
  if (ec) return;
  for (;;) {
    tcp::socket socket(tcpIo);
    acceptor.accept(socket, ec);
    if (ec) return;
    std::make_shared<SyslogConnection>(std::move(socket), tls.get(), connections)->Start();
  }
}

void SyslogServer::Impl::shutdownTcp() {
  connections.draining = true;
  acceptWaiting();
  std::error_code ec;
  acceptor.close(ec);
  acceptRetry.cancel();
  if (connections.live.empty()) return;
  connections.allEnded = [this] { drainDeadline.cancel(); };
  drainDeadline.expires_after(kDrainLimit);
  drainDeadline.async_wait([this](const std::error_code& e) {
    if (e) return;
    const std::vector<SyslogConnection*> left(connections.live.begin(), connections.live.end());
    for (SyslogConnection* c : left) c->Close();
  });
  const std::vector<SyslogConnection*> live(connections.live.begin(), connections.live.end());
  for (SyslogConnection* c : live) c->Drain();
}

void SyslogServer::Impl::receiveDatagram() {
  udpSocket->async_receive_from(asio::buffer(datagram), from,
                                [this](const std::error_code& ec, std::size_t n) {
                                  if (!ec) queueDatagram(n);
                                  if (udpStopping || ec == asio::error::operation_aborted) return;
                                  receiveDatagram();
                                });
}

void SyslogServer::Impl::queueDatagram(std::size_t n) {
  // Waits while the queue is full: the socket buffer fills up meanwhile, then the system drops.
  datagrams.Send(Datagram{std::string(datagram.data(), n), endpointText(from), base::NowNanos()});
}

void SyslogServer::Impl::shutdownUdp() {
  udpStopping = true;
  std::error_code ec;
  udpSocket->cancel(ec);
  // Datagrams that arrived before the stop are still taken.
  udpSocket->non_blocking(true, ec);
  for (;;) {
    const std::size_t n = udpSocket->receive_from(asio::buffer(datagram), from, 0, ec);
    if (ec) break;
    queueDatagram(n);
  }
  udpSocket->close(ec);
}

void SyslogServer::Impl::parseDatagrams() {
  std::vector<Datagram> waiting;
  std::vector<SyslogMessage> batch;
  while (datagrams.ReceiveBatch(waiting)) {
    for (const Datagram& d : waiting) {
      const auto text = DatagramMessage(d.bytes);
      if (!text) continue;
      batch.push_back(ParseSyslogMessage(*text, d.received));
      batch.back().client = d.client;
    }
    // A sink that takes nothing any more drops the batch; the queue is still emptied so that
    // the receiving task does not wait on it.
    if (!batch.empty()) sink->Take(batch);
    batch.clear();
    waiting.clear();
  }
}

std::expected<std::unique_ptr<SyslogServer>, base::Error> SyslogServer::Open(
    const SyslogServerOptions& options) {
  auto impl = std::make_unique<Impl>();
  if (auto st = impl->listen(options); !st) return std::unexpected(st.error());
  return std::unique_ptr<SyslogServer>(new SyslogServer(std::move(impl)));
}

std::expected<std::unique_ptr<SyslogServer>, base::Error> SyslogServer::Start(
    const SyslogServerOptions& options, SyslogSink& sink) {
  auto server = Open(options);
  if (server) (*server)->Run(sink);
  return server;
}

void SyslogServer::Run(SyslogSink& sink) { impl_->run(sink); }

SyslogServer::SyslogServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SyslogServer::~SyslogServer() {
  Shutdown();
  Wait();
}

std::uint16_t SyslogServer::Port() const { return impl_->port; }

bool SyslogServer::Tls() const { return impl_->tls != nullptr; }

void SyslogServer::Shutdown() {
  if (impl_->shutdown.exchange(true)) return;
  asio::post(impl_->tcpIo, [impl = impl_.get()] { impl->shutdownTcp(); });
  if (impl_->udpSocket) asio::post(impl_->udpIo, [impl = impl_.get()] { impl->shutdownUdp(); });
}

void SyslogServer::Wait() {
  for (std::jthread* t : {&impl_->tcpThread, &impl_->udpThread, &impl_->parseThread}) {
    if (t->joinable()) t->join();
  }
}

}  // namespace kiv::processor
