#pragma once
// PhpServer: the HTTP server of the PHP endpoint (EndpointHttpServer). One route, POST "/php",
// whose form field "log" goes to the handler; POST "/php/" is redirected there with 307; everything
// else is answered 404 "404 page not found". Every answered request gets one line on standard
// output, every failed post (500) a report on standard error.
//
// Requests are read whole by an event loop and handed to a fixed pool of workers, so slow or
// idle clients hold no worker; each request must arrive within its time, and an idle
// connection is closed after the keep-alive time.
//
// The handler runs on the workers, several at a time; it must outlive Serve.

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/listen_address.h"
#include "processor/receivers/php/php_handler.h"
#include "processor/receivers/php/php_server_options.h"

namespace kiv::processor {

class PhpServer {
 public:
  using LogHandler = std::function<PhpReply(std::string_view log)>;

  PhpServer(PhpServerOptions options, LogHandler handler);
  ~PhpServer();
  PhpServer(const PhpServer&) = delete;
  PhpServer& operator=(const PhpServer&) = delete;

  // Opens the listening socket. An empty host means every interface (IPv6 and IPv4 where the
  // system has IPv6, IPv4 otherwise). Fails with "listen tcp ADDRESS: bind: REASON".
  base::Status Bind(const base::ListenAddress& address);
  // The address bound, with the port the system chose when port 0 was asked for.
  base::ListenAddress Bound() const;
  // Serves until Stop; returns once every connection in hand has been served.
  base::Status Serve();
  // Stops accepting; may be called from any thread, before or during Serve, more than once.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::processor
