#pragma once
// HttpRequest and HttpResponse: one request of the PHP endpoint as read from a connection, and
// the answer made for it. Plain values: the connection fills a request, hands it to a worker,
// and gets the answer back; neither is shared while in use.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::processor {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target's path with its %XX escapes decoded
  std::string version;
  HttpHeaders headers;  // in the order received
  std::string body;     // chunks already joined
  // False when the answer was made from the head alone; the connection then closes after it.
  bool bodyRead = false;
  std::string remoteAddr;
  // When the head was complete: the request log's latency counts from here.
  std::chrono::steady_clock::time_point started;

  // The first value of the header name (compared without regard to case); empty if absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType;  // sent when the body is not empty
  std::string body;
  std::string location;  // the Location header of a redirect, when not empty
  // The connection closes after this answer.
  bool close = false;
};

// The answer as sent: status line, headers and body. close says whether the connection closes
// after it (Connection: close), otherwise it announces keepAlive seconds and the requests left.
// The answer to a HEAD request carries no body.
std::string ResponseText(const HttpResponse& res, bool close, bool headRequest,
                         std::chrono::seconds keepAlive, std::size_t requestsLeft);

// The reason phrase of the statuses the endpoint answers with.
std::string_view StatusText(int status);

}  // namespace kiv::processor
