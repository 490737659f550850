/*
 * Copies a parsed entry into a request, with the one source text going to IpSrc, Origin and Source
 * alike; other fields of the request stay untouched.
 */
#include "processor/logs/apache_log_request.h"

namespace kiv::processor {

void FillApacheRequest(data::Request& r, const AccessLogEntry& entry, std::string_view source,
                       std::string_view host, std::int64_t createdAt) {
  r.IpSrc = source;
  r.Origin = source;
  r.Source = source;
  r.Host = host;
  r.Url = entry.RequestURI;
  r.CreatedAt = createdAt;
  r.Method = entry.Method;
  r.Protocol = entry.Protocol;
  r.Referer = entry.Referer;
  r.UserAgent = entry.UserAgent;
  r.XForwardedFor = entry.ForwardedFor;
}

}  // namespace kiv::processor
