#pragma once
// Syslog senders for the tests, on real loopback sockets: datagrams, plain TCP connections and
// TLS connections (OpenSSL, verifying the server by a CA, optionally with a client
// certificate), and a collector that receives what a syslog server hands over.

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "processor/receivers/syslog/syslog_message.h"

namespace kiv::processor {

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

// Receives every batch from a delivery queue on its own thread until the queue closes.
class Collector {
 public:
  explicit Collector(SyslogDelivery& delivery);
  ~Collector();

  // Waits until at least n messages arrived; false at the timeout.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<SyslogMessage> Messages();
  // The message texts only.
  std::vector<std::string> Texts();

 private:
  SyslogDelivery& delivery_;
  std::mutex mu_;  // guards messages_
  std::condition_variable arrived_;
  std::vector<SyslogMessage> messages_;
  std::jthread thread_;
};

// A client certificate signed by the CA whose ca.pem and ca.key MakeCerts wrote into dir, or
// self-signed when selfSigned is set. Returns {cert, key} paths.
std::pair<std::string, std::string> MakeClientCert(const std::string& dir, const std::string& name,
                                                   bool selfSigned = false);

}  // namespace kiv::processor
