#pragma once
// The AJP13 forward-request parser. A web server that hands requests on to an application
// container over AJP13 sends each one as a packet starting with the bytes 0x12 0x34; Parse
// reads such a packet from the start of a TCP payload into an AJP13 record. Only the
// server-to-container direction is understood: a container reply ("AB") fails the magic test.
//
// Parse keeps no state between calls: each call builds its own record, which owns copies of
// the texts it needs, so packets may be parsed side by side on any number of threads and the
// payload may be released as soon as Parse returns. Nothing is read beyond the packet's
// declared data, and every count and offset is computed in full width.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ajp13/http_method.h"
#include "base/error.h"
#include "ip/address.h"

namespace kiv::ajp13 {

// Prefix code of a forward request, the first data byte of the packet.
inline constexpr std::uint8_t kForwardRequest = 2;

class AJP13 {
 public:
  // Headers by name, with the case the name was sent in or the protocol's name of a coded
  // header. Lookups take a string_view without building a string.
  using HeaderMap = std::map<std::string, std::string, std::less<>>;

  // The data length from the packet header.
  std::uint16_t Length() const { return len_; }
  // Name of the method code, "UNKNOWN" for codes outside the method table (and for packets
  // other than forward requests).
  std::string_view Method() const { return method_.String(); }
  // Value of the header with exactly this name (case-sensitive), or nullopt when it was not
  // sent. The view is valid as long as the record is neither changed nor destroyed.
  std::optional<std::string_view> Header(std::string_view name) const;
  const HeaderMap& Headers() const { return headers_; }

  // Reads the data of a forward request (the L bytes after the packet header, starting with
  // the prefix code) into this record. Fails, without reading past data, when a field runs
  // past the end; fields may then be partly filled.
  base::Status parseForwardRequest(std::span<const std::uint8_t> data);

  std::uint8_t Type = 0;  // prefix code
  std::string Version;    // protocol, such as "HTTP/1.1"
  std::string URI;        // request URI without the query string (that travels as attribute)
  std::optional<ip::Address> RemoteAddr;  // absent when null or not an IPv4/IPv6 address
  std::string RemoteHost;
  std::string Server;
  std::uint16_t Port = 0;
  bool SSL = false;

 private:
  friend std::expected<AJP13, base::Error> Parse(std::span<const std::uint8_t> payload);

  std::uint16_t len_ = 0;
  HTTPMethod method_;
  HeaderMap headers_;
};

// Parses the packet at the start of payload; bytes after its declared data (a further packet
// in the same segment) are ignored. A packet other than a forward request yields a record with
// only Length and Type set. The error's text is the parser's message, for example
// "The magic signature is not 0x12 0x34 but [65 66]".
std::expected<AJP13, base::Error> Parse(std::span<const std::uint8_t> payload);

// Fails with "<label>: need <need> bytes but have <data length>" when data holds fewer than
// need bytes.
base::Status checkLength(std::span<const std::uint8_t> data, std::size_t need,
                         std::string_view label);

}  // namespace kiv::ajp13
