#pragma once
// What the Apache sources (capture and replay) do alike with a parsed entry: make the Request
// of it and hand it over, with the trace line first when trace is on.

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/config.h"
#include "data/request.h"
#include "processor/channels.h"
#include "processor/logs/access_log_parser.h"

namespace kiv::processor {

// Whether text is an IPv4 address in dotted decimal or an IPv6 address, nothing around it.
bool IsIPAddress(std::string_view text);

// The record of an entry: Url, Method, Protocol, Referer, UserAgent and XForwardedFor from the
// entry (moved out of it), IpSrc, Origin and Source = source, Host = host, CreatedAt.
// source and host may be views into the entry.
data::Request MakeApacheRequest(AccessLogEntry&& entry, std::string_view source,
                                std::string_view host, std::int64_t createdAt);

// The trace line of a record: "[<Source>] <Url>\n".
std::string TraceLine(std::string_view source, std::string_view url);

// Sends TraceLine to InfoChan when config.Trace is on, then the record to ReqChan.
// False when stop was requested before the record was queued.
bool SendRequest(data::Request&& request, const config::Config& config, Channels& channels,
                 std::stop_token stop);

}  // namespace kiv::processor
