/*
 * Provides both ends of a loopback TCP exchange: a listener on a port picked by the kernel, and a
 * one-shot client that reports which local port it used.
 */
#include "loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kiv::processor::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

LoopbackListener::LoopbackListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  // Port 0 asks the kernel for a free port; getsockname then overwrites the address with the one
  // assigned.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd_, SOMAXCONN) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) close(fd_);
}

std::uint16_t SendOnce(std::uint16_t port, const std::string& payload) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int one = 1;
  // Turns off Nagle's algorithm, so small writes go out without waiting for acknowledgements.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = loopback(port);
  std::uint16_t local = 0;
  // A short send counts as failure too and leaves the result at 0. MSG_NOSIGNAL turns a broken
  // connection into an error return instead of a SIGPIPE.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(payload.size())) {
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    // The local port has to be read while the socket is still open.
    getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
    local = ntohs(mine.sin_port);
  }
  close(fd);
  return local;
}

}  // namespace kiv::processor::testing
