#pragma once
// Listen addresses as operators write them: "host:port", "[v6]:port", or ":port" for every
// interface. Only the form is checked here; whether the host can be bound shows when binding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::base {

struct ListenAddress {
  std::string host;  // empty: every local interface; IPv6 literals without brackets
  std::uint16_t port = 0;

  // "host:port", "[v6]:port" or ":port".
  std::string String() const;
  bool operator==(const ListenAddress&) const = default;
};

// The address in text, or nullopt when text is not a listen address. Hosts are IPv4 or
// bracketed IPv6 literals or DNS names; ports are decimal 0..65535 (0: any free port).
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace kiv::base
