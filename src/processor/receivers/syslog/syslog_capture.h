#pragma once
// SyslogCapture: the source that receives access-log lines in syslog messages (UDP and TCP on
// `syslog-listen`, or TCP with TLS) and publishes a Request per matching line.
//
// NewSyslogCapture opens the server's sockets: it listens from then on, and messages that
// arrive before Process runs wait in them. Process builds the handler (SyslogHandler) and
// runs the server with it as its sink, so that every message is matched and its record queued
// on the server thread that read it, until a stop is requested: the server then stops
// accepting, drains its connections, and Process returns once every message received has been
// turned into a record and queued.
//
// Datagrams the kernel dropped on the UDP socket (its receive buffer full) are reported on the
// error queue, "datagrams dropped on ADDRESS: N", once a second while their number grows, and
// once more when Process ends; a receive buffer smaller than asked for (the kernel caps it at
// net.core.rmem_max for an unprivileged process) is told once at the start on the information
// queue.
//
// The server belongs to this object.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "processor/processor.h"
#include "processor/receivers/syslog/syslog_handler.h"
#include "processor/receivers/syslog/syslog_server.h"

namespace kiv::processor {

class SyslogCapture : public Processor {
 public:
  explicit SyslogCapture(std::unique_ptr<SyslogServer> server);
  ~SyslogCapture() override;

  // Returns the error of a format that gives no valid pattern before handling anything;
  // otherwise runs until channels.Stop is requested and returns no error.
  base::Status Process(const config::Config& config, Channels& channels) override;

  // Tests: where the server listens, and where rejected lines go (standard error by default).
  std::uint16_t Port() const { return server_->Port(); }
  const SyslogServer& Server() const { return *server_; }
  void SetRejectSink(SyslogHandler::RejectSink sink) { reject_ = std::move(sink); }

 private:
  std::unique_ptr<SyslogServer> server_;
  SyslogHandler::RejectSink reject_;
};

// The receiver listening on listen (host:port): TLS when both certFile and keyFile are set, with
// client certificates required when clientCAFile is set too; UDP and TCP otherwise, the UDP
// socket with a receive buffer of udpBufferSize bytes. Errors: the TLS loader's failure or the
// socket's that failed to open (UDP is tried before TCP).
std::expected<std::unique_ptr<SyslogCapture>, base::Error> NewSyslogCapture(
    const std::string& listen, const std::string& certFile, const std::string& keyFile,
    const std::string& clientCAFile = {}, std::int64_t udpBufferSize = kDefaultUdpBufferSize,
    std::size_t maxConnections = kDefaultMaxConnections);

// "datagrams dropped on ADDRESS: N"
std::string DatagramDropsMessage(const std::string& address, std::uint64_t dropped);

}  // namespace kiv::processor
