#pragma once
// What the Apache sources (capture and replay) do alike with a parsed entry: fill in the
// Request of it (a RecordSender then hands it over).

#include <cstdint>
#include <string_view>

#include "data/request.h"
#include "processor/formats/access_log_parser.h"

namespace kiv::processor {

// Fills r, a new record, from entry: Url, Method, Protocol, Referer, UserAgent and
// XForwardedFor from the entry (moved out of it), IpSrc, Origin and Source = source, Host =
// host, CreatedAt. source and host may be views into the entry.
void FillApacheRequest(data::Request& r, AccessLogEntry&& entry, std::string_view source,
                       std::string_view host, std::int64_t createdAt);

}  // namespace kiv::processor
