#pragma once
// EndpointHttpServer: the HTTP/1.1 server under the PHP endpoint. One thread runs an event loop
// (Asio) that accepts connections and reads each request whole; a complete request goes to a
// fixed pool of workers, one of which makes the answer and sends it; the loop then waits for
// the connection's next request. A connection that waits, idle or slow, costs a socket and the
// bytes it sent, never a worker.
//
// Bounds: a request's head and body must arrive within requestTimeout of its first byte, a
// connection gets keepAliveTimeout for its first and each next request, an answer must leave
// within writeTimeout; a connection that overruns is closed. Beyond maxConnections, a new
// client takes the place of a connection that waits for its next request, or else waits in the
// listen backlog until one closes. What one request may hold: HttpRequestReader; what all of
// them may hold together: heldBytesLimit.
//
// The handlers are called as EndpointHandlers says and must outlive Serve. Asio stays inside the
// implementation.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/listen_address.h"
#include "processor/receivers/php/http_request.h"
#include "processor/receivers/php/php_server_options.h"

namespace kiv::processor {

struct EndpointHandlers {
  // On the event loop once a head is complete: whether the body is read before the request goes
  // to a worker (a "100 Continue" goes out first if the client asked for one). Otherwise the
  // answer is made from the head alone and the connection closes after it. Must not block.
  std::function<bool(const HttpRequest& head)> wantsBody;
  // On a worker: the answer to a request. May wait (a full request queue); only this worker
  // waits then.
  std::function<HttpResponse(HttpRequest& request)> handle;
  // On a worker, once the answer has been handed to the connection: every answer, the server's
  // own included: 400, 413 and 414 for what cannot be read as a request, 503 for a request that
  // would pass the bound on what all connections hold together.
  std::function<void(const HttpRequest& request, const HttpResponse& response)> answered;
};

class EndpointHttpServer {
 public:
  EndpointHttpServer(const PhpServerOptions& options, EndpointHandlers handlers);
  ~EndpointHttpServer();
  EndpointHttpServer(const EndpointHttpServer&) = delete;
  EndpointHttpServer& operator=(const EndpointHttpServer&) = delete;

  // Binds host (a literal or a name; "::" takes IPv4 clients too) and port (0: one the system
  // chooses) and listens with the longest backlog the system allows; false with errno set.
  bool BindListening(const std::string& host, int port);
  // The address bound; empty host and port 0 before BindListening succeeded.
  base::ListenAddress Bound() const;
  // Serves until Stop, then returns once the requests in hand have been answered. False when
  // accepting failed for another reason than a stop.
  bool Serve();
  // Stops accepting at once and closes the connections that wait for a request. Any thread,
  // any time, more than once.
  void Stop();
  // Connections open at this moment.
  std::size_t OpenConnections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::processor
