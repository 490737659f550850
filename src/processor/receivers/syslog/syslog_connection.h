#pragma once
// SyslogConnection: one accepted TCP connection of the syslog server, plain or TLS.
//
// Reads are asynchronous on the server's TCP thread, so an idle or slow sender costs no
// thread and holds nobody up. A plain connection waits for readability and then reads into
// the server's one scratch buffer, so that an idle connection holds no buffer at all; a TLS
// connection reads into a buffer of its own. The bytes are split into frames per message
// (SyslogStreamFramer), each frame is parsed into views, and the messages of one read are given
// to the sink together, on this thread: nothing is copied, the order of the connection is kept,
// and a sink that waits holds the sender up. A frame over the limit or a failed read ends this
// connection only; at the peer's end of stream an unterminated last line still counts.
//
// A TLS connection must finish its handshake within kHandshakeLimit. At most maxConnections are
// live at once; one more is closed as soon as it is accepted.
//
// When the server stops, a connection drains: it keeps reading until the peer closes, or until
// nothing arrived for a short while, so that what a sender sent before the stop is received.
//
// Connections are owned by shared pointers held by their pending operations; the context
// (shared by all connections of a server) lists the live ones and is used on the TCP thread
// only.

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "processor/receivers/syslog/syslog_framing.h"
#include "processor/receivers/syslog/syslog_message.h"
#include "processor/receivers/syslog/syslog_sink.h"

namespace asio::ssl {
class context;
}

namespace kiv::processor {

class SyslogConnection;

// What the connections of one server share; used on the server's TCP thread only.
struct SyslogConnectionContext {
  SyslogSink* sink = nullptr;  // set before the first connection starts
  std::vector<char> scratch = std::vector<char>(kMaxSyslogFrame);
  std::vector<SyslogMessage> batch;  // the messages of the read at hand, kept for its capacity
  std::unordered_set<SyslogConnection*> live;
  // Connections beyond this many are closed at once (and counted): a flood of them must not
  // take the host's descriptors and memory.
  std::size_t maxConnections = SIZE_MAX;
  bool draining = false;
  // Called when the last live connection has ended while draining.
  std::function<void()> allEnded;
};

class SyslogConnection : public std::enable_shared_from_this<SyslogConnection> {
 public:
  // How long a draining connection waits for more bytes.
  static constexpr std::chrono::milliseconds kQuietPeriod{200};
  // A TLS client that has not finished its handshake by then is dropped.
  static constexpr std::chrono::seconds kHandshakeLimit{10};

  // Takes over an accepted socket. tls: the server's TLS context, null for plain TCP.
  SyslogConnection(asio::ip::tcp::socket socket, asio::ssl::context* tls,
                   SyslogConnectionContext& context);
  ~SyslogConnection();

  // Joins the live connections and starts the handshake (TLS) and the reads; closes the
  // connection at once instead when the live ones are at the context's limit.
  void Start();
  // The server stops: read on until the peer closes or stays quiet for kQuietPeriod.
  void Drain();
  // Ends the connection now; what was not framed yet is dropped.
  void Close();

 private:
  void handshake();
  void readNext();
  void onRead(const std::error_code& ec, std::string_view data);
  bool deliver(std::string_view data, bool atEnd);
  void armQuiet();
  void end();

  // Asio's TLS stream over socket_, kept out of this header: it brings in OpenSSL.
  class TlsStream;

  asio::ip::tcp::socket socket_;
  std::unique_ptr<TlsStream> tls_;  // null for plain TCP
  std::vector<char> tlsBuffer_;
  SyslogConnectionContext& context_;
  SyslogStreamFramer framer_;
  std::string client_;
  asio::steady_timer quiet_;
  bool draining_ = false;
  bool ended_ = false;
};

}  // namespace kiv::processor
