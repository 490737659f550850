#pragma once
// How the syslog server names its sockets in what it tells: an endpoint as "ip:port", and the
// failure of a socket that could not listen.

#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace kiv::processor {

// "ip:port" of an Asio endpoint (UDP or TCP), with an IPv6 address in brackets.
template <class Endpoint>
std::string EndpointText(const Endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

// "listen <network> <address>: <op>: <reason>", with the system's own text for the reason
// when the failure is one of its errors. address is the listen address as the operator wrote it.
base::Error ListenError(std::string_view network, std::string_view address, std::string_view op,
                        const std::error_code& ec);

}  // namespace kiv::processor
