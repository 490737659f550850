#pragma once
// EndpointHttpServer: the HTTP framework (cpp-httplib) as the PHP endpoint runs it, without
// routes: a fixed pool of workers fed by a bounded queue of accepted connections, socket read
// and write time-outs, a keep-alive time-out and request count, TCP_NODELAY, and a listen
// backlog as long as the system allows. PhpServer adds its routes to it; the benchmark's bare
// handler runs on it too, so that both are measured with the same settings.
//
// Each connection is served through its own stream rather than the framework's: the reply
// (head and body) goes out in one send instead of one per part, each preceded by readiness
// checks, and reads wait through the socket's receive time-out instead of a poll before each
// one. What the framework makes of each request is unchanged.

#include <httplib.h>

#include <string>

#include "processor/receivers/php/php_server_options.h"

namespace kiv::processor {

class EndpointHttpServer : public httplib::Server {
 public:
  explicit EndpointHttpServer(const PhpServerOptions& options);

  // Binds host:port (port 0: a port the system chooses) and listens with the long backlog;
  // false with errno set on failure.
  bool BindListening(const std::string& host, int port);

 private:
  // Serves one accepted connection until it closes, times out, reaches the request count, or
  // the server stops; then closes it.
  bool process_and_close_socket(socket_t sock) override;
  bool awaitRequest(socket_t sock) const;

  PhpServerOptions options_;
};

}  // namespace kiv::processor
