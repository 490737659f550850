#include "processor/formats/apache_log_request.h"

#include <utility>

namespace kiv::processor {

void FillApacheRequest(data::Request& r, AccessLogEntry&& entry, std::string_view source,
                       std::string_view host, std::int64_t createdAt) {
  // source and host may be views into the entry: copied before anything is moved out of it.
  r.IpSrc = source;
  r.Origin = source;
  r.Source = source;
  r.Host = host;
  r.Url = std::move(entry.RequestURI);
  r.CreatedAt = createdAt;
  r.Method = std::move(entry.Method);
  r.Protocol = std::move(entry.Protocol);
  r.Referer = std::move(entry.Referer);
  r.UserAgent = std::move(entry.UserAgent);
  r.XForwardedFor = std::move(entry.ForwardedFor);
}

}  // namespace kiv::processor
