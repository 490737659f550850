#pragma once
// SyslogServer: listens for syslog messages and gives every parsed message to a SyslogSink, in
// batches (the messages of one read, or the datagrams waiting at once), on its own threads.
//
// Plain mode listens on UDP (SyslogUdpReceiver) and TCP (SyslogTcpAcceptor) at the same
// host:port; TLS mode (certificate and key given) on TCP with TLS only, optionally requiring
// client certificates from a CA bundle. Tasks: one thread runs every TCP listener and
// connection, one receives datagrams and one parses them. The UDP socket's receive buffer
// (8 MiB unless asked otherwise) is what holds a burst while they are busy; what does not fit
// the kernel drops, and those drops are counted (DatagramsDropped, and the metrics page).
//
// Open listens; Run starts the tasks. What arrives in between waits in the sockets. The sink
// belongs to the caller and must outlive the tasks; a sink that waits holds the senders of
// that thread up. Within one connection, batches arrive in order.
//
// Shutdown stops accepting, drains every connection and the datagrams that wait in the socket,
// and lets the tasks end; Wait returns when they have. Both may be called from any thread.
// The server owns its receiver and acceptor.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "base/error.h"
#include "processor/receivers/syslog/syslog_sink.h"

namespace kiv::processor {

class SyslogTcpAcceptor;
class SyslogUdpReceiver;

inline constexpr std::int64_t kDefaultUdpBufferSize = 8 * 1024 * 1024;

// TCP/TLS connections the receiver takes at once unless configured otherwise.
inline constexpr std::size_t kDefaultMaxConnections = 10'000;

struct SyslogServerOptions {
  std::string listen = {};   // host:port; port 0 takes a free one (the same for UDP and TCP)
  std::string tlsCert = {};  // TLS when both tlsCert and tlsKey are set
  std::string tlsKey = {};
  std::string tlsClientCA = {};  // with TLS: clients must present a certificate verified by it
  std::int64_t udpBufferSize = kDefaultUdpBufferSize;   // the UDP socket's receive buffer, bytes
  std::size_t maxConnections = kDefaultMaxConnections;  // TCP/TLS at once; more are closed
};

class SyslogServer {
 public:
  // Opens the sockets: listening when it returns, reading once Run is called. Errors: the TLS
  // loader's failure, or "listen udp|tcp <address>: <reason>" of the socket that failed.
  static std::expected<std::unique_ptr<SyslogServer>, base::Error> Open(
      const SyslogServerOptions& options);
  // Open, then Run.
  static std::expected<std::unique_ptr<SyslogServer>, base::Error> Start(
      const SyslogServerOptions& options, SyslogSink& sink);

  ~SyslogServer();
  SyslogServer(const SyslogServer&) = delete;
  SyslogServer& operator=(const SyslogServer&) = delete;

  // The port listened on.
  std::uint16_t Port() const;
  bool Tls() const;
  // Whether a UDP socket listens; its address ("127.0.0.1:4514"), the receive buffer asked for
  // and the one the kernel granted (less when net.core.rmem_max caps it).
  bool Udp() const;
  std::string UdpAddress() const;
  std::int64_t UdpBufferAsked() const;
  std::int64_t UdpBufferGranted() const;
  // Datagrams the kernel dropped on the UDP socket since it was opened, as last seen (at most
  // a second ago while the server runs; exact once Wait has returned).
  std::uint64_t DatagramsDropped() const;

  // Starts the tasks, which give what they read to sink. Called once.
  void Run(SyslogSink& sink);

  // Stops taking input: returns at once, the tasks end once what was sent is handed over.
  void Shutdown();
  // Returns when every task of the server has ended.
  void Wait();

 private:
  SyslogServer(std::unique_ptr<SyslogTcpAcceptor> tcp, std::unique_ptr<SyslogUdpReceiver> udp);

  std::unique_ptr<SyslogTcpAcceptor> tcp_;
  std::unique_ptr<SyslogUdpReceiver> udp_;  // none in TLS mode
};

}  // namespace kiv::processor
