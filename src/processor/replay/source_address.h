#pragma once
// The client address and host name of a replayed log record, chosen alike by the Apache, the
// WebSphere Commerce and the shop log replays. Pure function over views.

#include <string_view>

#include "config/config.h"

namespace kiv::processor {

struct SourceAddress {
  std::string_view source;  // for IpSrc, Origin and Source
  std::string_view host;    // for Host
};

// Starts with the logged client address. With use-vhost-as-source and a virtual host, the
// virtual host is cut before a "," that follows its first character, and becomes the source
// when it is an IP address (no port, no brackets). With use-x-forwarded, a non-empty
// forwarded-for value becomes the source (pass it empty where the log has none). A source with
// a "," is cut before it and trimmed. The host is the virtual host (as cut) up to its first
// ":". The results are views into the arguments.
SourceAddress ChooseSourceAddress(std::string_view client, std::string_view virtualHost,
                                  std::string_view forwardedFor, const config::Config& config);

}  // namespace kiv::processor
