/*
 * Opens a listening socket on the caller's thread, then accepts and serves connections from
 * handlers on one io_context thread. Once Run has started that thread, the acceptor, both timers
 * and connections_ are used from its handlers, without a lock. Shutdown therefore posts stop()
 * there instead of touching the sockets itself. The thread ends when io_ has no pending work left,
 * which is why stopping closes the acceptor and cancels the timers.
 */
#include "processor/receivers/syslog/syslog_tcp_acceptor.h"

#include <asio/post.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "processor/receivers/syslog/syslog_socket_text.h"

namespace kiv::processor {
namespace {

using asio::ip::tcp;

// After a failed accept the listener waits this long, not spinning.
constexpr std::chrono::milliseconds kAcceptRetry{100};

}  // namespace

SyslogTcpAcceptor::SyslogTcpAcceptor(SyslogTlsContext tls, std::size_t maxConnections)
    : tls_(std::move(tls)) {
  connections_.maxConnections = maxConnections;
}

SyslogTcpAcceptor::~SyslogTcpAcceptor() {
  // Shutdown must come first: a pending accept keeps io_.run() from returning, and the join would
  // block. If Run was never called there is no thread to join.
  Shutdown();
  Wait();
}

base::Status SyslogTcpAcceptor::Listen(const std::string& address, const tcp::endpoint& at) {
  std::error_code ec;
  const auto failed = [&](std::string_view op) {
    const base::Error error = ListenError("tcp", address, op, ec);
    std::error_code ignored;
    // Closing lets a later Listen open the acceptor again; open fails on one that is already open.
    acceptor_.close(ignored);
    return std::unexpected(error);
  };
  if (acceptor_.open(at.protocol(), ec); ec) return failed("socket");
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor_.bind(at, ec); ec) return failed("bind");
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) return failed("listen");
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

void SyslogTcpAcceptor::Run(SyslogSink& sink) {
  connections_.sink = &sink;
  // Started before the thread, since io_.run() returns at once when it finds no work.
  accept();
  thread_ = std::jthread([this] { io_.run(); });
}

void SyslogTcpAcceptor::Shutdown() {
  if (shutdown_.exchange(true)) return;
  asio::post(io_, [this] { stop(); });
}

void SyslogTcpAcceptor::Wait() {
  if (thread_.joinable()) thread_.join();
}

void SyslogTcpAcceptor::accept() {
  acceptor_.async_accept([this](const std::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      acceptRetry_.expires_after(kAcceptRetry);
      acceptRetry_.async_wait([this](const std::error_code& e) {
        // The timer may have expired just before stop() cancelled it; e is then clear, and only
        // the open check prevents another accept.
        if (!e && acceptor_.is_open()) accept();
      });
      return;
    }
    start(std::move(socket));
    accept();
  });
}

void SyslogTcpAcceptor::start(tcp::socket socket) {
  std::make_shared<SyslogConnection>(std::move(socket), tls_.get(), connections_)->Start();
}

// Connections the kernel completed before the stop may already hold messages: they are
// taken in and drained like the others rather than reset with the listening socket.
void SyslogTcpAcceptor::acceptWaiting() {
  std::error_code ec;
  // Without this, accept would block the thread once the backlog is empty, instead of returning an
  // error that ends the loop.
  acceptor_.non_blocking(true, ec);
  if (ec) return;
  for (;;) {
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    start(std::move(socket));
  }
}

void SyslogTcpAcceptor::stop() {
  connections_.draining = true;
  acceptWaiting();
  std::error_code ec;
  acceptor_.close(ec);
  acceptRetry_.cancel();
  if (!connections_.live.empty()) drain();
}

// The live connections read on until their peers close or fall quiet; those left at the
// deadline are closed.
void SyslogTcpAcceptor::drain() {
  // Ends the wait early: a pending deadline would keep the thread alive for the full two seconds.
  connections_.allEnded = [this] { drainDeadline_.cancel(); };
  drainDeadline_.expires_after(kDrainLimit);
  drainDeadline_.async_wait([this](const std::error_code& e) {
    if (e) return;
    const std::vector<SyslogConnection*> left(connections_.live.begin(), connections_.live.end());
    for (SyslogConnection* c : left) c->Close();
  });
  // Iterates over a copy, because a connection that ends during Drain may change live.
  const std::vector<SyslogConnection*> live(connections_.live.begin(), connections_.live.end());
  for (SyslogConnection* c : live) c->Drain();
}

}  // namespace kiv::processor
