#pragma once
// SyslogTcpAcceptor: the TCP side of the syslog server, plain or with TLS. One thread runs the
// listener and every connection it accepts (SyslogConnection) asynchronously, so an idle or
// slow sender costs a socket, never a thread. A failed accept (out of descriptors, say) is
// tried again after a short pause rather than in a spin.
//
// Listen opens the listening socket; Run starts the thread, and the kernel completes
// connections in between. Shutdown stops accepting, takes in the connections the kernel
// completed before the stop, and lets every connection drain (SyslogConnection) for at most
// kDrainLimit before it is closed; the thread then ends, and Wait returns. Both may be called
// from any thread; the destructor does both. The sink belongs to the caller and must outlive
// the thread.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "base/error.h"
#include "processor/receivers/syslog/syslog_connection.h"
#include "processor/receivers/syslog/syslog_sink.h"
#include "processor/receivers/syslog/syslog_tls.h"

namespace kiv::processor {

class SyslogTcpAcceptor {
 public:
  // The longest a stopping acceptor waits for its connections to drain.
  static constexpr std::chrono::seconds kDrainLimit{2};

  // tls: the context connections present, or null for plain TCP. Beyond maxConnections live
  // at once, a new connection is closed as soon as it is accepted.
  SyslogTcpAcceptor(SyslogTlsContext tls, std::size_t maxConnections);
  ~SyslogTcpAcceptor();
  SyslogTcpAcceptor(const SyslogTcpAcceptor&) = delete;
  SyslogTcpAcceptor& operator=(const SyslogTcpAcceptor&) = delete;

  // Listens at at (port 0: one the system chooses). On failure nothing listens, and Listen may
  // be called again. address: the listen address as the operator wrote it, for the failure
  // "listen tcp <address>: socket|bind|listen: <reason>".
  base::Status Listen(const std::string& address, const asio::ip::tcp::endpoint& at);

  std::uint16_t Port() const { return port_; }
  bool Tls() const { return tls_ != nullptr; }

  // Starts the thread, which gives what the connections read to sink. Called once, after
  // Listen.
  void Run(SyslogSink& sink);
  void Shutdown();
  void Wait();

 private:
  void accept();
  void start(asio::ip::tcp::socket socket);
  void acceptWaiting();
  void stop();
  void drain();

  SyslogTlsContext tls_;
  std::uint16_t port_ = 0;
  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_{io_};
  asio::steady_timer acceptRetry_{io_};
  asio::steady_timer drainDeadline_{io_};
  SyslogConnectionContext connections_;  // the thread's
  std::atomic<bool> shutdown_{false};
  std::jthread thread_;  // last: it uses everything above
};

}  // namespace kiv::processor
