#pragma once
// Syslog senders for the tests, on real loopback sockets: datagrams, plain TCP connections and
// TLS connections (OpenSSL, verifying the server by a CA, optionally with a client
// certificate), and a collector that keeps what a syslog server gives its sink.

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "processor/receivers/syslog/syslog_sink.h"

namespace kiv::processor {

// message framed by octet counting ("LEN message").
inline std::string Counted(const std::string& message) {
  return std::to_string(message.size()) + " " + message;
}

void SendDatagram(std::uint16_t port, const std::string& bytes);

class TcpClient {
 public:
  explicit TcpClient(std::uint16_t port);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  void Send(const std::string& bytes);
  // True when the server closed the connection within the timeout.
  bool ClosedByPeer(std::chrono::milliseconds timeout);
  void Close();

 private:
  int fd_ = -1;
};

class TlsClient {
 public:
  // certFile/keyFile: the client certificate to present, none when empty.
  TlsClient(std::uint16_t port, const std::string& caFile, const std::string& certFile = {},
            const std::string& keyFile = {});
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Whether the handshake succeeded on the client's side.
  bool Connected() const { return connected_; }
  // Sends; false when the connection has failed.
  bool Send(const std::string& bytes);
  // True when the server ended the connection (alert or close) within the timeout.
  bool ClosedByPeer(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// A message as the collector keeps it: the texts of a SyslogMessage copied.
struct CollectedMessage {
  explicit CollectedMessage(const SyslogMessage& m);

  SyslogFormat format;
  bool headerValid;
  int priority;
  std::optional<std::int64_t> timestamp;
  std::string appName, structuredData, message, client;

  int Facility() const { return priority < 0 ? -1 : priority / 8; }
};

// The sink of a syslog server under test: keeps a copy of every message it is given.
class Collector : public SyslogSink {
 public:
  bool Take(std::span<const SyslogMessage> messages) override;

  // Waits until at least n messages arrived; false at the timeout.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<CollectedMessage> Messages();
  // The message texts only.
  std::vector<std::string> Texts();

 private:
  std::mutex mu_;  // guards messages_
  std::condition_variable arrived_;
  std::vector<CollectedMessage> messages_;
};

// A client certificate signed by the CA whose ca.pem and ca.key MakeCerts wrote into dir, or
// self-signed when selfSigned is set. Returns {cert, key} paths.
std::pair<std::string, std::string> MakeClientCert(const std::string& dir, const std::string& name,
                                                   bool selfSigned = false);

}  // namespace kiv::processor
