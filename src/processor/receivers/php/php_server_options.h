#pragma once
// The settings of the PHP endpoint's HTTP server: its pool of workers, the connections that
// may wait for one, and the time-outs that free workers from slow or idle clients.

#include <chrono>
#include <cstddef>

namespace kiv::processor {

struct PhpServerOptions {
  // A worker holds a kept-alive connection between its requests: with fewer workers than busy
  // clients the others wait for a whole connection's turn (with 16 or 32 workers for 64 clients
  // on two cores the rate did not rise and p99 latency grew from tens to hundreds of ms).
  std::size_t workers = 64;
  std::size_t pendingConnections = 128;
  std::chrono::seconds readTimeout{5};
  std::chrono::seconds writeTimeout{5};
  // How long an idle kept-alive connection may hold its worker, and for how many requests.
  std::chrono::seconds keepAliveTimeout{5};
  std::size_t keepAliveMaxCount = 100;
};

}  // namespace kiv::processor
