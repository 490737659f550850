#pragma once
// The settings of the PHP endpoint's HTTP server: the workers that run the handler, how many
// connections it keeps open at once, and the time-outs that bound slow and idle clients.

#include <chrono>
#include <cstddef>

namespace kiv::processor {

struct PhpServerOptions {
  // Workers only make answers; reading and writing is the event loop's. A handler waits while
  // the request queue is full, so there are enough of them for every core to stay busy while
  // some wait.
  std::size_t workers = 16;
  // Connections beyond this wait in the listen backlog until one closes.
  std::size_t maxConnections = 10000;
  // A request's head and body must have arrived this long after its first byte.
  std::chrono::milliseconds requestTimeout{10000};
  // How long a connection may wait for its first or next request.
  std::chrono::milliseconds keepAliveTimeout{5000};
  // How long an answer may take to leave.
  std::chrono::milliseconds writeTimeout{5000};
  // Bytes of requests (heads and bodies read, not yet answered) that all connections may hold
  // together; a request that would pass it is answered 503 and its connection closed. Far above
  // what posts of usual size ever reach, far below what 10,000 bodies of 32 MiB would take.
  std::size_t heldBytesLimit = std::size_t{256} << 20;
  // Requests per connection; the last one's answer closes it.
  std::size_t keepAliveMaxCount = 100;
};

}  // namespace kiv::processor
