/*
 * Finds request headers by name without regard to ASCII case, and builds a whole HTTP/1.1 answer,
 * from status line to body, as one string.
 */
#include "processor/receivers/php/http_request.h"

#include <fmt/format.h>
#include <strings.h>

#include <iterator>

namespace kiv::processor {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // Views need not end in a NUL, so equal sizes are checked first to keep strncasecmp within both.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The first match wins when a name is repeated. An absent header and one with an empty value both
// read as empty; HasHeader tells them apart.
std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return true;
  }
  return false;
}

// A status not listed still gives a well-formed status line: 302 becomes "302 Unknown".
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 422:
      return "Unprocessable Entity";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

std::string ResponseText(const HttpResponse& res, bool close, bool headRequest,
                         std::chrono::seconds keepAlive, std::size_t requestsLeft) {
  // Headers in the order of their names, as clients of this endpoint have always seen them.
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, StatusText(res.status));
  out += close ? "Connection: close\r\n" : "Connection: Keep-Alive\r\n";
  // Counted from the body even when headRequest leaves it out: a 5-byte body announces 5, yet the
  // text ends at the blank line.
  fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", res.body.size());
  if (!res.body.empty() && !res.contentType.empty()) {
    fmt::format_to(std::back_inserter(out), "Content-Type: {}\r\n", res.contentType);
  }
  // These limits only mean something while the connection stays open.
  if (!close) {
    fmt::format_to(std::back_inserter(out), "Keep-Alive: timeout={}, max={}\r\n", keepAlive.count(),
                   requestsLeft);
  }
  if (!res.location.empty())
    fmt::format_to(std::back_inserter(out), "Location: {}\r\n", res.location);
  out += "\r\n";
  if (!headRequest) out += res.body;
  return out;
}

}  // namespace kiv::processor
