#pragma once
// processAJP13: the extraction step of live capture for the "ajp13" protocol. It parses the
// TCP payload of one captured segment as an AJP13 forward request (web server to application
// container) and fills the request fields of a record whose network fields (addresses, ports,
// sequence, capture time) the caller has already set. The caller then applies the
// X-Forwarded-For / X-Real-IP source rules, starting from the client address set here.
//
// Stateless: packets may be processed side by side on any number of threads.

#include <cstdint>
#include <span>

#include "base/error.h"
#include "data/request.h"

namespace kiv::processor {

// On success sets Url, Method, Host, Protocol, Origin and Source (the client address the web
// server reports, "<nil>" when it sent none or no address) and the header fields. On failure
// returns "Failed to parse AJP13 request: <parser message>" and leaves request untouched.
// payload is only read during the call.
base::Status processAJP13(data::Request& request, std::span<const std::uint8_t> payload);

}  // namespace kiv::processor
