#pragma once
// A listening TCP socket on 127.0.0.1 and a client that sends one request head to it: traffic
// on lo for the live capture tests. The listener never accepts; the kernel completes the
// connections and keeps their data, which is all a capture needs to see.

#include <cstdint>
#include <string>

namespace kiv::processor::testing {

class LoopbackListener {
 public:
  LoopbackListener();  // on a free port; throws if that fails
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Connects to 127.0.0.1:port, sends payload in one segment, closes. Returns the client's local
// port, or 0 if the connection failed.
std::uint16_t SendOnce(std::uint16_t port, const std::string& payload);

}  // namespace kiv::processor::testing
