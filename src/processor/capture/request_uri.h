#pragma once
// RequestUri: the request target of an HTTP/1.x request line, checked the way a server checks
// it and written back in normal form for the record's Url.
//
// Accepted targets: "*", an absolute URI (scheme ":" then "//" authority or an opaque part),
// an absolute path, and, for CONNECT, an authority. The parsed pieces are views into the
// target text, so the target must outlive the RequestUri.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::processor {

class RequestUri {
 public:
  // Parses target. With connectAuthority the target is an authority (host and port), as a
  // CONNECT request sends it. Errors read "parse <target>: <reason>" (for a CONNECT authority
  // the target is shown with "http://" before it).
  static std::expected<RequestUri, base::Error> Parse(std::string_view target,
                                                      bool connectAuthority = false);

  // The written-back form: scheme in lower case, "//" and the authority, the path (as received
  // when it is a validly percent-encoded path, otherwise encoded anew with upper-case hex),
  // then "?" and the query exactly as received. "*" stays "*". A password in the user
  // information is replaced by "xxxxx" so that credentials never reach records or logs.
  std::string String() const;
  // Writes the same form at the end of out: a record's Url written into the room it kept.
  void AppendTo(std::string& out) const;

  // The host named by the target, with its port and with percent escapes decoded; empty when
  // the target names none (a path target).
  std::string Host() const;

 private:
  // Takes the query, and a lone "?" that ends the target, off the end of rest.
  void cutQuery(std::string_view& rest);
  // Takes the user information and host from authority; the reason when either is not
  // acceptable.
  std::optional<std::string> setAuthority(std::string_view authority);

  std::string_view scheme_;  // as received; written in lower case
  std::string_view opaque_;
  std::string_view userinfo_;
  bool hasUser_ = false;
  std::string_view host_;  // escaped, as received
  std::string_view path_;  // escaped, as received
  std::string_view query_;
  bool forceQuery_ = false;
  bool star_ = false;
};

}  // namespace kiv::processor
