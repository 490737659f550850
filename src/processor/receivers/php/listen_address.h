#pragma once
// Where the PHP endpoint listens. The option php-log-capture both selects the endpoint and,
// when it holds a listen address ("host:port", "[v6]:port" or ":port"), says where to listen;
// any other text keeps the endpoint's usual ":9111" on every interface. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::processor {

struct ListenAddress {
  std::string host;  // empty: every local interface; IPv6 literals without brackets
  std::uint16_t port = 0;

  // "host:port", "[v6]:port" or ":port".
  std::string String() const;
  bool operator==(const ListenAddress&) const = default;
};

inline constexpr std::uint16_t kPhpDefaultPort = 9111;

// The address in text, or nullopt when text is not a listen address. Hosts are IPv4 or
// bracketed IPv6 literals or DNS names; ports are decimal 0..65535 (0: any free port).
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

// The address the endpoint listens on for the option's value: the value itself when it is a
// listen address, ":9111" otherwise.
ListenAddress PhpListenAddress(std::string_view option);

}  // namespace kiv::processor
