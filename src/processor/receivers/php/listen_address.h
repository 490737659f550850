#pragma once
// Where the PHP endpoint listens. The option php-log-capture both selects the endpoint and,
// when it holds a listen address ("host:port", "[v6]:port" or ":port"), says where to listen;
// any other text keeps the endpoint's usual ":9111" on every interface.

#include <cstdint>
#include <string_view>

#include "base/listen_address.h"

namespace kiv::processor {

using ListenAddress = base::ListenAddress;

inline constexpr std::uint16_t kPhpDefaultPort = 9111;

// The address the endpoint listens on for the option's value: the value itself when it is a
// listen address, ":9111" otherwise.
ListenAddress PhpListenAddress(std::string_view option);

}  // namespace kiv::processor
