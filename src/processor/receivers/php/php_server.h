#pragma once
// PhpServer: the HTTP server of the PHP endpoint (cpp-httplib). One route, POST "/php", whose
// form field "log" goes to the handler; POST "/php/" is redirected there with 307; everything
// else is answered 404 "404 page not found". Every answered request gets one line on standard
// output, every failed post (500) a report on standard error.
//
// Connections are served by a fixed pool of workers; accepted connections wait in a bounded
// queue, and beyond it in the listen backlog. Socket read and write time-outs and a keep-alive
// time-out free the workers from slow or idle clients.
//
// The handler runs on the workers, several at a time; it must outlive Serve.

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "processor/receivers/php/listen_address.h"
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
  base::Status Bind(const ListenAddress& address);
  // The address bound, with the port the system chose when port 0 was asked for.
  ListenAddress Bound() const;
  // Serves until Stop; returns once every connection in hand has been served.
  base::Status Serve();
  // Stops accepting; may be called from any thread, before or during Serve, more than once.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::processor
