#include "processor/logs/apache_log_request.h"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace kiv::processor {

bool IsIPAddress(std::string_view text) {
  // The longest IPv6 text (with an IPv4 tail) has 45 characters.
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf) return false;
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  unsigned char addr[16];
  return ::inet_pton(AF_INET, buf, addr) == 1 || ::inet_pton(AF_INET6, buf, addr) == 1;
}

data::Request MakeApacheRequest(AccessLogEntry&& entry, std::string_view source,
                                std::string_view host, std::int64_t createdAt) {
  // source and host may be views into the entry: taken before anything is moved out of it.
  data::Request r;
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
  return r;
}

std::string TraceLine(std::string_view source, std::string_view url) {
  return fmt::format("[{}] {}\n", source, url);
}

bool SendRequest(data::Request&& request, const config::Config& config, Channels& channels,
                 std::stop_token stop) {
  if (config.Trace && !channels.InfoChan.Send(TraceLine(request.Source, request.Url), stop)) {
    return false;
  }
  return channels.ReqChan.Send(std::move(request), stop);
}

}  // namespace kiv::processor
