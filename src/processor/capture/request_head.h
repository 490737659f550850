#pragma once
// RequestHead: the request line and header block of an HTTP/1.x request, read from the start
// of one TCP payload the way an HTTP server reads a request head. The body is never read;
// only its framing headers (Content-Length, Transfer-Encoding) are checked.
//
// Texts in a RequestHead are views into the payload given to ReadRequestHead (or into storage
// the head owns, for folded header values), so the payload must outlive the head.

#include <expected>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "processor/capture/request_uri.h"

namespace kiv::processor {

// A header line. The name is kept as sent: comparing it without regard to ASCII case with a
// canonical name made of token characters (HeaderNameIs) gives the same answer as comparing its
// canonical form, since a name holding other bytes can never match such a name either way.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// Whether a header sent as name is the header with this canonical name ("X-Real-Ip").
bool HeaderNameIs(std::string_view name, std::string_view canonicalName);

// Move-only: its views may point into owned_, whose strings a copy would not share. A move
// keeps them valid, since the list hands over its nodes and the strings stay where they are.
class RequestHead {
 public:
  RequestHead() = default;
  RequestHead(RequestHead&&) noexcept = default;
  RequestHead& operator=(RequestHead&&) noexcept = default;
  RequestHead(const RequestHead&) = delete;
  RequestHead& operator=(const RequestHead&) = delete;

  std::string_view Method;
  std::string_view Target;
  std::string_view Version;  // as sent, such as "HTTP/1.1"
  int Major = 0, Minor = 0;
  RequestUri Uri;
  // The host named by an absolute or CONNECT target, else the first Host header, else empty.
  std::string_view Host;
  // In order of appearance; a name may occur several times. Lines that start with the colon
  // name no header and are not listed.
  std::vector<HeaderField> Headers;

  // The first value of the header with this canonical name, if present.
  std::optional<std::string_view> Get(std::string_view canonicalName) const;

 private:
  friend base::Status ReadRequestHead(std::string_view payload, RequestHead& head);
  // Forgets what was read; Headers keeps its room.
  void clear();

  // Values joined from continuation lines, and a host decoded from the target. A list, not a
  // vector: its strings never move, so views into short ones (kept inside the string object)
  // stay valid as more are added and when the head is moved.
  std::list<std::string> owned_;
};

// Reads the request head at the start of payload into head, forgetting what head held before.
// A head read into packet after packet keeps the room of its list of headers, so reading
// allocates nothing in the common case. Errors carry the reader's message, such as
// "unexpected EOF" or `invalid method "HTTP/1.1"`; the caller adds its own prefix.
base::Status ReadRequestHead(std::string_view payload, RequestHead& head);
// The same into a new head.
std::expected<RequestHead, base::Error> ReadRequestHead(std::string_view payload);

}  // namespace kiv::processor
