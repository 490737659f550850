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
#include "base/metrics.h"
#include "base/sys_error.h"
#include "processor/log_pacing.h"
#include "processor/receivers/syslog/datagram_reader.h"
#include "processor/receivers/syslog/syslog_connection.h"
#include "processor/receivers/syslog/syslog_framing.h"
#include "processor/receivers/syslog/syslog_header.h"
#include "processor/receivers/syslog/syslog_tls.h"

namespace kiv::processor {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// Batches of datagrams waiting to be parsed.
constexpr std::size_t kBatchQueue = 4;
// Batches read at one wake-up before the UDP thread looks at its timer and the stop.
constexpr int kBatchesPerWake = 64;
// How often the kernel's drop count is read when no datagram brings it.
constexpr std::chrono::seconds kDropCheck{1};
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
  // The datagrams of one read, copied out of the reader's buffers.
  struct DatagramBatch {
    struct Entry {
      std::size_t offset = 0, size = 0;
      std::string client;
    };
    std::string bytes;
    std::vector<Entry> entries;
    std::int64_t received = 0;
  };

  base::Status listen(const SyslogServerOptions& options);
  base::Status listenUdp(const std::string& address, const udp::endpoint& at);
  base::Status listenTcp(const std::string& address, const tcp::endpoint& at);
  void run(SyslogSink& sink);
  void accept();
  void shutdownTcp();
  void acceptWaiting();
  void waitDatagrams();
  // Reads what waits in the socket, at most limit batches; false when the socket had no more.
  bool readDatagrams(int limit);
  void checkDrops();
  void countDrops();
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
  std::optional<DatagramReader> reader;  // UDP thread only, once running
  asio::steady_timer dropCheck{udpIo};
  bool udpStopping = false;  // UDP thread only
  std::int64_t udpBufferAsked = 0, udpBufferGranted = 0;
  std::string udpAddress;
  std::atomic<std::uint64_t> dropped{0};  // written by the UDP thread only
  base::Channel<DatagramBatch> datagrams{kBatchQueue};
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
    udpBufferAsked = options.udpBufferSize;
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
  udpBufferGranted = DatagramReader::SetReceiveBuffer(udpSocket->native_handle(), udpBufferAsked);
  if (udpSocket->bind(at, ec); ec) return std::unexpected(listenError("udp", address, "bind", ec));
  const udp::endpoint local = udpSocket->local_endpoint(ec);
  port = local.port();
  udpAddress = endpointText(local);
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
  reader.emplace(udpSocket->native_handle());
  waitDatagrams();
  dropCheck.expires_after(kDropCheck);
  dropCheck.async_wait([this](const std::error_code& e) {
    if (!e) checkDrops();
  });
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

void SyslogServer::Impl::waitDatagrams() {
  udpSocket->async_wait(udp::socket::wait_read, [this](const std::error_code& ec) {
    if (udpStopping || ec == asio::error::operation_aborted) return;
    if (!ec) readDatagrams(kBatchesPerWake);
    waitDatagrams();
  });
}

bool SyslogServer::Impl::readDatagrams(int limit) {
  for (int round = 0; round < limit; ++round) {
    const auto got = reader->Read();
    countDrops();
    if (got.empty()) return false;
    DatagramBatch batch;
    batch.received = processor::NowNanos();
    batch.entries.reserve(got.size());
    std::size_t total = 0;
    for (const auto& d : got) total += d.bytes.size();
    batch.bytes.reserve(total);
    for (const auto& d : got) {
      batch.entries.push_back({batch.bytes.size(), d.bytes.size(), AddressText(*d.from)});
      batch.bytes.append(d.bytes);
    }
    // Waits while the queue is full: the socket buffer takes the datagrams meanwhile.
    datagrams.Send(std::move(batch));
    if (got.size() < DatagramReader::kBatch) return false;
  }
  return true;
}

void SyslogServer::Impl::countDrops() {
  const std::uint64_t seen = reader->Dropped();
  const std::uint64_t before = dropped.exchange(seen, std::memory_order_relaxed);
  if (seen > before) base::Metrics::Get().DatagramsDropped.Add(seen - before);
}

void SyslogServer::Impl::checkDrops() {
  reader->PollDrops();
  countDrops();
  if (udpStopping) return;
  dropCheck.expires_after(kDropCheck);
  dropCheck.async_wait([this](const std::error_code& e) {
    if (!e) checkDrops();
  });
}

void SyslogServer::Impl::shutdownUdp() {
  udpStopping = true;
  std::error_code ec;
  udpSocket->cancel(ec);
  dropCheck.cancel();
  // Datagrams that arrived before the stop are still taken, and the drops until then counted.
  while (readDatagrams(kBatchesPerWake)) {
  }
  reader->PollDrops();
  countDrops();
  udpSocket->close(ec);
}

void SyslogServer::Impl::parseDatagrams() {
  std::vector<DatagramBatch> waiting;
  std::vector<SyslogMessage> batch;
  while (datagrams.ReceiveBatch(waiting)) {
    for (const DatagramBatch& b : waiting) {
      for (const auto& e : b.entries) {
        const auto text = DatagramMessage(std::string_view(b.bytes).substr(e.offset, e.size));
        if (!text) continue;
        batch.push_back(ParseSyslogMessage(*text, b.received));
        batch.back().client = e.client;
      }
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

bool SyslogServer::Udp() const { return impl_->udpSocket.has_value(); }

std::string SyslogServer::UdpAddress() const { return impl_->udpAddress; }

std::int64_t SyslogServer::UdpBufferAsked() const { return impl_->udpBufferAsked; }

std::int64_t SyslogServer::UdpBufferGranted() const { return impl_->udpBufferGranted; }

std::uint64_t SyslogServer::DatagramsDropped() const {
  return impl_->dropped.load(std::memory_order_relaxed);
}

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
