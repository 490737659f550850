#pragma once
// MetricsServer: serves the process's metrics page (base::Metrics) in Prometheus text format
// on GET /metrics, from one thread of its own. Everything else is 404. It only reads counters,
// so a slow scraper never holds up the records.

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace kiv::app {

class MetricsServer {
 public:
  MetricsServer();
  ~MetricsServer();  // stops serving

  // Binds address ("host:port", "[v6]:port", ":port") and starts serving the page for
  // version. Fails with the reason when the address is malformed or cannot be bound.
  base::Status Start(const std::string& address, std::string version);
  void Stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::jthread thread_;
};

}  // namespace kiv::app
