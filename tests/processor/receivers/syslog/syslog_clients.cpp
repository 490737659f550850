/*
 * Drives a syslog server under test from the client side and records what comes out of it. The
 * senders open blocking IPv4 sockets to the loopback address, and a test then either asks a TCP or
 * TLS client whether the server hung up, or waits on the collector. The collector is filled
 * through Take and read by the test under one mutex, so a test waits for a count first and then
 * copies the messages out. Client certificates are made by running the openssl command.
 */
#include "syslog_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kiv::processor {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int connectTcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  // Without Nagle's delay, small consecutive sends leave at once instead of waiting for the
  // acknowledgement of earlier ones.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A hangup or socket error also makes poll return a positive count, so a closed connection counts
// as readable and the read that follows tells which it was.
bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + cmd);
  }
}

}  // namespace

void SendDatagram(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in addr = loopback(port);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
           sizeof addr);
  ::close(fd);
}

TcpClient::TcpClient(std::uint16_t port) : fd_(connectTcp(port)) {}

TcpClient::~TcpClient() { Close(); }

void TcpClient::Send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The kernel may take only part of the bytes, so the loop resumes at done. MSG_NOSIGNAL turns
    // a write to a closed connection into an error return; otherwise SIGPIPE would end the test
    // process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool TcpClient::ClosedByPeer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!readable(fd_, left)) return false;
    // Data from the server is read and dropped, because the end of the stream only shows once
    // everything before it is consumed. Zero is an orderly close, a negative result a reset.
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

void TcpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close harmless: the destructor calls it again, and the old number may by then
  // belong to another descriptor.
  fd_ = -1;
}

TlsClient::TlsClient(std::uint16_t port, const std::string& caFile, const std::string& certFile,
                     const std::string& keyFile) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (!certFile.empty()) {
    SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM);
  }
  fd_ = connectTcp(port);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  SSL_set1_host(ssl_, "localhost");
  // A failed handshake does not throw, so tests can expect one. Under TLS 1.3 the client can
  // finish before the server has judged its certificate; such a refusal shows up later in
  // ClosedByPeer.
  connected_ = SSL_connect(ssl_) == 1;
  // From here on reads must not block: a session ticket makes the socket readable without
  // giving any data.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

TlsClient::~TlsClient() {
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it is
  // closed separately afterwards.
  if (ssl_ != nullptr) {
    if (connected_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

bool TlsClient::Send(const std::string& bytes) {
  if (!connected_) return false;
  for (;;) {
    // After a want-read or want-write result OpenSSL expects the same buffer and length again,
    // which this loop passes.
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n == static_cast<int>(bytes.size())) return true;
    const int err = SSL_get_error(ssl_, n);
    if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
    pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    ::poll(&p, 1, 1000);
  }
}

bool TlsClient::ClosedByPeer(std::chrono::milliseconds timeout) {
  if (!connected_) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Bytes already decrypted inside the SSL object no longer make the socket readable, so they
    // are checked before polling.
    if (SSL_pending(ssl_) == 0 && !readable(fd_, left)) return false;
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0 && SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) return true;
  }
  return false;
}

CollectedMessage::CollectedMessage(const SyslogMessage& m)
    : format(m.format),
      headerValid(m.headerValid),
      priority(m.priority),
      timestamp(m.timestamp),
      appName(m.appName),
      structuredData(m.structuredData),
      message(m.message),
      client(m.client) {}

bool Collector::Take(std::span<const SyslogMessage> messages) {
  std::lock_guard lock(mu_);
  for (const SyslogMessage& m : messages) messages_.emplace_back(m);
  arrived_.notify_all();
  return true;
}

bool Collector::WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so messages that came earlier count towards n.
  return arrived_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
}

std::vector<CollectedMessage> Collector::Messages() {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<std::string> Collector::Texts() {
  std::vector<std::string> texts;
  for (const CollectedMessage& m : Messages()) texts.push_back(m.message);
  return texts;
}

std::pair<std::string, std::string> MakeClientCert(const std::string& dir, const std::string& name,
                                                   bool selfSigned) {
  const std::string cert = dir + "/" + name + ".pem", key = dir + "/" + name + ".key";
  if (selfSigned) {
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " + key +
        " -out " + cert);
    return {cert, key};
  }
  const std::string csr = dir + "/" + name + ".csr", ext = dir + "/" + name + ".ext";
  run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + key + " -out " + csr);
  // The temporary stream is closed at the end of this statement, so the extension file is complete
  // before openssl reads it.
  std::ofstream(ext) << "extendedKeyUsage=clientAuth\n";
  run("openssl x509 -req -days 2 -in " + csr + " -CA " + dir + "/ca.pem -CAkey " + dir +
      "/ca.key -CAcreateserial -extfile " + ext + " -out " + cert);
  return {cert, key};
}

}  // namespace kiv::processor
