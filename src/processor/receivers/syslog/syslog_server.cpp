#include "processor/receivers/syslog/syslog_server.h"

#include <fmt/format.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <string_view>
#include <utility>

#include "processor/receivers/syslog/syslog_socket_text.h"
#include "processor/receivers/syslog/syslog_tcp_acceptor.h"
#include "processor/receivers/syslog/syslog_tls.h"
#include "processor/receivers/syslog/syslog_udp_receiver.h"

namespace kiv::processor {
namespace {

// How often UDP and TCP choose a port anew when asked for any port.
constexpr int kAnyPortAttempts = 20;

// The listen address taken apart for the resolver; text is as the operator wrote it.
struct ListenAt {
  std::string text;
  std::string host;
  std::string service;  // a port number or a service name
};

// host:port, with an IPv6 host in brackets; an empty host listens on every IPv4 address.
std::expected<ListenAt, base::Error> splitHostPort(const std::string& listen) {
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    return base::Fail(fmt::format("listen {}: missing port in address", listen));
  }
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  return ListenAt{listen, host, listen.substr(colon + 1)};
}

// The first endpoint the address names for Protocol (network: "udp" or "tcp").
template <class Protocol>
std::expected<typename Protocol::endpoint, base::Error> lookUp(const ListenAt& at,
                                                               std::string_view network) {
  asio::io_context io;
  typename Protocol::resolver resolver(io);
  std::error_code ec;
  const auto found = resolver.resolve(at.host, at.service, asio::ip::resolver_base::passive, ec);
  if (ec || found.empty()) return std::unexpected(ListenError(network, at.text, "lookup", ec));
  return found.begin()->endpoint();
}

base::Status listenTls(SyslogTcpAcceptor& tcp, const ListenAt& at) {
  const auto tcpAt = lookUp<asio::ip::tcp>(at, "tcp");
  if (!tcpAt) return std::unexpected(tcpAt.error());
  return tcp.Listen(at.text, *tcpAt);
}

// UDP first, then TCP on the UDP socket's port. Asked for any port, the UDP socket chooses and
// TCP listens on the same port, which another TCP socket may hold already: then both choose
// again.
base::Status listenPlain(SyslogUdpReceiver& udp, SyslogTcpAcceptor& tcp, const ListenAt& at) {
  const auto udpAt = lookUp<asio::ip::udp>(at, "udp");
  if (!udpAt) return std::unexpected(udpAt.error());
  if (auto st = udp.Listen(at.text, *udpAt); !st) return st;
  auto tcpAt = lookUp<asio::ip::tcp>(at, "tcp");
  if (!tcpAt) return std::unexpected(tcpAt.error());
  const bool anyPort = tcpAt->port() == 0;
  for (int attempt = 1;; ++attempt) {
    tcpAt->port(udp.Port());
    auto st = tcp.Listen(at.text, *tcpAt);
    if (st || !anyPort || attempt == kAnyPortAttempts) return st;
    if (auto again = udp.Listen(at.text, *udpAt); !again) return again;
  }
}

}  // namespace

std::expected<std::unique_ptr<SyslogServer>, base::Error> SyslogServer::Open(
    const SyslogServerOptions& options) {
  SyslogTlsContext tls;
  if (!options.tlsCert.empty() && !options.tlsKey.empty()) {
    auto context = MakeSyslogTlsContext(options.tlsCert, options.tlsKey, options.tlsClientCA);
    if (!context) return std::unexpected(context.error());
    tls = std::move(*context);
  }
  const auto at = splitHostPort(options.listen);
  if (!at) return std::unexpected(at.error());
  std::unique_ptr<SyslogUdpReceiver> udp;
  if (!tls) udp = std::make_unique<SyslogUdpReceiver>(options.udpBufferSize);
  auto tcp = std::make_unique<SyslogTcpAcceptor>(std::move(tls), options.maxConnections);
  const base::Status listening = udp ? listenPlain(*udp, *tcp, *at) : listenTls(*tcp, *at);
  if (!listening) return std::unexpected(listening.error());
  return std::unique_ptr<SyslogServer>(new SyslogServer(std::move(tcp), std::move(udp)));
}

std::expected<std::unique_ptr<SyslogServer>, base::Error> SyslogServer::Start(
    const SyslogServerOptions& options, SyslogSink& sink) {
  auto server = Open(options);
  if (server) (*server)->Run(sink);
  return server;
}

SyslogServer::SyslogServer(std::unique_ptr<SyslogTcpAcceptor> tcp,
                           std::unique_ptr<SyslogUdpReceiver> udp)
    : tcp_(std::move(tcp)), udp_(std::move(udp)) {}

// Both sides stop at once and drain side by side before either is taken down.
SyslogServer::~SyslogServer() {
  Shutdown();
  Wait();
}

std::uint16_t SyslogServer::Port() const { return tcp_->Port(); }

bool SyslogServer::Tls() const { return tcp_->Tls(); }

bool SyslogServer::Udp() const { return udp_ != nullptr; }

std::string SyslogServer::UdpAddress() const { return udp_ ? udp_->Address() : std::string(); }

std::int64_t SyslogServer::UdpBufferAsked() const { return udp_ ? udp_->BufferAsked() : 0; }

std::int64_t SyslogServer::UdpBufferGranted() const { return udp_ ? udp_->BufferGranted() : 0; }

std::uint64_t SyslogServer::DatagramsDropped() const { return udp_ ? udp_->DatagramsDropped() : 0; }

void SyslogServer::Run(SyslogSink& sink) {
  tcp_->Run(sink);
  if (udp_) udp_->Run(sink);
}

void SyslogServer::Shutdown() {
  tcp_->Shutdown();
  if (udp_) udp_->Shutdown();
}

void SyslogServer::Wait() {
  tcp_->Wait();
  if (udp_) udp_->Wait();
}

}  // namespace kiv::processor
