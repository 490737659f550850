#pragma once
// WebsphereCommerceLogItem: one line of a WebSphere Commerce access log, a JSON object, and
// its decoder. Members are matched to fields by their exact name or, failing that, without
// regard to ASCII letter case; other members are ignored; an absent or null member leaves its
// field empty or 0. A member of the wrong JSON type (a string for a number field, a number
// for a text field, an object or array for either), a number field holding a fraction or a
// value outside the signed 64-bit range, and anything that is not JSON make the line an
// error. Text is kept byte for byte as it stands between the quotes (no UTF-8 check); escapes
// are decoded, \u escapes to UTF-8. Pure functions; nothing is shared.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::processor {

struct WebsphereCommerceLogItem {
  std::string Time;              // "time": decimal seconds since the Unix epoch, as text
  std::int64_t Timestamp = 0;    // "timestamp"; the replay sets it to the parsed Time
  std::string Source;            // "SourceIP"
  std::string ForwardedFor;      // "X-Forwarded-For"
  std::string TrueClientIP;      // "True-Client-IP"
  std::string Protocol;          // "Protocol"
  std::string VirtualHost;       // "VirtualHost"
  std::int64_t Port = 0;         // "WebServerPort"
  std::string Method;            // "Method"
  std::string Path;              // "Path"
  std::string Query;             // "Query": the query part, or "-" for none
  std::int64_t Status = 0;       // "StatusCode"
  std::int64_t Size = 0;         // "SizeInBytes"
  std::int64_t ElapsedTime = 0;  // "elapsedTime"
  std::string Referer;           // "Referer"
  std::string Server;            // "AppServer"
  std::string SessionID;         // "JSESSIONID"
  std::string UserAgent;         // "UserAgent"

  bool operator==(const WebsphereCommerceLogItem&) const = default;
};

// Decodes one line into a fresh item. Errors:
//   "unexpected end of JSON input", "invalid character 'x' <where>"   for text that is not
//                                                                     one JSON value
//   "cannot decode JSON <type> into member \"<name>\" (<field type>)"
//   "cannot decode JSON <type> into a WebSphere Commerce log line"   for a non-object line
std::expected<WebsphereCommerceLogItem, base::Error> DecodeWebsphereCommerceLine(
    std::string_view line);

// The log time of an item: Time as a signed decimal 64-bit number of seconds, with an optional
// sign and nothing else around the digits. Errors name the text and the reason:
//   parsing time "<text>" as seconds: invalid syntax      (also: value out of range)
std::expected<std::int64_t, base::Error> ParseLogSeconds(std::string_view text);

}  // namespace kiv::processor
