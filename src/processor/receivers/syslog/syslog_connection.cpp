/*
 * Carries one accepted TCP connection from its first read to its removal from the shared context.
 * Each completed read passes through onRead to deliver, which frames and parses the bytes and
 * gives the batch to the sink before the next read is requested, so at most one read is pending.
 * The single timer limits first the handshake and later the silence while draining. Failures,
 * refusals by the sink and the peer's close all lead to end, which runs its work once and tells
 * the server when the last draining connection is gone.
 */
#include "processor/receivers/syslog/syslog_connection.h"

#include <asio/buffer.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <chrono>
#include <utility>

#include "base/metrics.h"
#include "processor/log_pacing.h"
#include "processor/receivers/syslog/syslog_header.h"
#include "processor/receivers/syslog/syslog_socket_text.h"

namespace kiv::processor {
namespace {

// A TLS record is at most 16 KiB: a bigger buffer would not be filled by one read.
constexpr std::size_t kTlsReadSize = 16 * 1024;

std::string peerText(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  return EndpointText(ep);
}

// A TLS peer that closes TCP without the closing TLS alert gives stream_truncated. It counts as a
// normal end here, so its last line is still delivered.
bool isEndOfStream(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

class SyslogConnection::TlsStream : public asio::ssl::stream<asio::ip::tcp::socket&> {
 public:
  using stream::stream;
};

// The peer's address is taken now, because a closed socket can no longer tell it. It is read from
// socket_, since the parameter has already been moved from.
SyslogConnection::SyslogConnection(asio::ip::tcp::socket socket, asio::ssl::context* tls,
                                   SyslogConnectionContext& context)
    : socket_(std::move(socket)),
      context_(context),
      client_(peerText(socket_)),
      quiet_(socket_.get_executor()) {
  if (tls != nullptr) {
    tls_ = std::make_unique<TlsStream>(socket_, *tls);
  }
}

SyslogConnection::~SyslogConnection() = default;

void SyslogConnection::Start() {
  // A refused connection is never put in live and starts no operation, so nothing here keeps it
  // alive after Start returns.
  if (context_.live.size() >= context_.maxConnections) {
    base::Metrics::Get().SyslogConnectionsRefused.Add();
    std::error_code ec;
    socket_.close(ec);
    return;
  }
  context_.live.insert(this);
  if (context_.draining) Drain();
  if (tls_) return handshake();
  // Plain reads happen only once the socket is readable, and must then not block.
  std::error_code ec;
  socket_.non_blocking(true, ec);
  readNext();
}

void SyslogConnection::handshake() {
  // The quiet timer serves as the handshake's deadline; a drain that comes meanwhile sets
  // its own, shorter one.
  quiet_.expires_after(kHandshakeLimit);
  // Cancelling the timer or setting a new expiry completes this wait with an error, so only a
  // deadline that really passed closes the connection.
  quiet_.async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (!ec) self->Close();
  });
  tls_->async_handshake(asio::ssl::stream_base::server,
                        [self = shared_from_this()](const std::error_code& ec) {
                          if (ec) return self->end();
                          // If a drain began during the handshake, the timer now belongs to the
                          // drain and must keep running.
                          if (!self->draining_) self->quiet_.cancel();
                          self->tlsBuffer_.resize(kTlsReadSize);
                          self->readNext();
                        });
}

void SyslogConnection::readNext() {
  if (ended_) return;
  if (tls_) {
    tls_->async_read_some(asio::buffer(tlsBuffer_),
                          [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                            self->onRead(ec, std::string_view(self->tlsBuffer_.data(), n));
                          });
    return;
  }
  socket_.async_wait(
      asio::ip::tcp::socket::wait_read, [self = shared_from_this()](const std::error_code& ec) {
        if (ec) return self->end();
        std::error_code readError;
        std::vector<char>& scratch = self->context_.scratch;
        // All plain connections can share scratch because the read, the framing and the sink's
        // work finish within this one handler. Whatever must outlive it, an unfinished frame, is
        // copied by the framer.
        const std::size_t n = self->socket_.read_some(asio::buffer(scratch), readError);
        // Readiness can be reported with nothing left to read; that is no error, so wait again.
        if (readError == asio::error::would_block) return self->readNext();
        self->onRead(readError, std::string_view(scratch.data(), n));
      });
}

void SyslogConnection::onRead(const std::error_code& ec, std::string_view data) {
  if (ended_) return;
  if (!data.empty() && !deliver(data, false)) return end();
  if (ec) {
    // Only a proper end of stream releases an unterminated last line. After any other error, such
    // as a reset, it is dropped.
    if (isEndOfStream(ec)) deliver({}, true);
    return end();
  }
  if (draining_) armQuiet();
  readNext();
}

bool SyslogConnection::deliver(std::string_view data, bool atEnd) {
  const std::int64_t received = processor::NowNanos();
  std::vector<SyslogMessage>& batch = context_.batch;
  batch.clear();
  // The frames' views stay valid until the next Feed: the whole read goes to the sink at once.
  auto add = [&](std::string_view frame) {
    batch.push_back(ParseSyslogMessage(frame, received));
    batch.back().client = client_;
  };
  bool ok = true;
  if (atEnd) {
    if (const std::string_view last = framer_.Remainder(); !last.empty()) add(last);
  } else {
    ok = framer_.Feed(data, add) == SyslogStreamFramer::Status::kOk;
  }
  // Frames that came before an oversize one are still handed over, and only then does the failed
  // status end the connection.
  if (!batch.empty() && !context_.sink->Take(batch)) return false;
  return ok;
}

void SyslogConnection::Drain() {
  if (ended_ || draining_) return;
  draining_ = true;
  armQuiet();
}

void SyslogConnection::armQuiet() {
  quiet_.expires_after(kQuietPeriod);
  quiet_.async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (!ec) self->Close();
  });
}

void SyslogConnection::Close() {
  if (ended_) return;
  std::error_code ec;
  socket_.close(ec);
  end();
}

// Closing the socket makes pending operations complete with an error, and their handlers call end
// again. The ended_ flag keeps the erase and the allEnded call from running twice.
void SyslogConnection::end() {
  if (ended_) return;
  ended_ = true;
  quiet_.cancel();
  std::error_code ec;
  socket_.close(ec);
  context_.live.erase(this);
  if (context_.draining && context_.live.empty() && context_.allEnded) context_.allEnded();
}

}  // namespace kiv::processor
