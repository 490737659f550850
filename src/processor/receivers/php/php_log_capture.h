#pragma once
// PhpLogCapture: the source for PHP applications that post their server variables. It serves
// HTTP (PhpServer) until a stop is requested through Channels::Stop; then it accepts no more
// connections, finishes the posts in hand and returns. Each good post becomes one record on
// ReqChan, queued before the poster gets its 200. The only failure it returns is one of the
// listening socket (for example an address already in use).
//
// ListenAddress is the value of php-log-capture: a listen address ("host:port", "[v6]:port",
// ":port") is listened on; any other text selects ":9111", every interface.

#include <string>

#include "processor/processor.h"
#include "processor/receivers/php/php_server.h"

namespace kiv::processor {

class PhpLogCapture : public Processor {
 public:
  explicit PhpLogCapture(std::string listenAddress, PhpServerOptions options = {})
      : ListenAddress(std::move(listenAddress)), options_(options) {}

  // Sends "PHP endpoint listening on ADDRESS" on InfoChan once the socket is open.
  base::Status Process(const config::Config& config, Channels& channels) override;

  std::string ListenAddress;

 private:
  PhpServerOptions options_;
};

}  // namespace kiv::processor
