#pragma once
// Listen addresses as operators write them: "host:port", "[v6]:port", or ":port" for every
// interface. Only the form is checked here; whether the host can be bound shows when binding.

#include <optional>
#include <string>
#include <string_view>

namespace kiv::base {

struct ListenAddress {
  std::string host;  // "" for every interface; an IPv6 address without its brackets
  int port = 0;      // 1-65535
};

// The address, or nothing when text is not of one of the forms above.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace kiv::base
