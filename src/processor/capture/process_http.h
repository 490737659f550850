#pragma once
// processHTTP: fills a Request from the HTTP/1.x request head at the start of one TCP payload.
// Stateless; each call reads its own payload, so workers run it side by side.

#include <cstdint>
#include <span>

#include "base/error.h"
#include "data/request.h"

namespace kiv::processor {

// Sets Url, Method, Referer, Host, Protocol, Origin (= Host), the header fields and Source
// (= IpSrc) of request, which already holds the packet's fields. On failure the error reads
// "Failed to parse HTTP header: <reason>" and request is left partly filled.
base::Status processHTTP(data::Request& request, std::span<const std::uint8_t> payload);

}  // namespace kiv::processor
