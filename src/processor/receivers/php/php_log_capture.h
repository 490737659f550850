#pragma once
// PhpLogCapture: the source for PHP applications that post their server variables. It serves
// HTTP (PhpServer) until a stop is requested through Channels::Stop; then it accepts no more
// connections, finishes the posts in hand and returns. Each good post becomes one record on
// ReqChan, queued before the poster gets its 200. The only failure it returns is one of the
// listening socket (for example an address already in use).
//
// ListenAddress is the value of php-log-capture: a listen address ("host:port", "[v6]:port",
// ":port") is listened on; any other text selects ":9111", every interface.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/listen_address.h"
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

inline constexpr std::uint16_t kPhpDefaultPort = 9111;

// The address the endpoint listens on for the value of php-log-capture: the value itself when
// it is a listen address, ":9111" otherwise.
base::ListenAddress PhpListenAddress(std::string_view option);

}  // namespace kiv::processor
