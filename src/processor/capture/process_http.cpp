#include "processor/capture/process_http.h"

#include <optional>
#include <string_view>
#include <utility>

#include "processor/capture/request_head.h"

namespace kiv::processor {

base::Status processHTTP(data::Request& request, std::span<const std::uint8_t> payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  // One head per thread, read into packet after packet: it keeps its room for the headers.
  // What it views is never looked at once this call has returned.
  thread_local RequestHead head;
  if (auto st = ReadRequestHead(text, head); !st) {
    return base::Fail("Failed to parse HTTP header: " + st.error().text);
  }

  // The record's texts are written into the room they kept from the record before.
  request.Url.clear();
  head.Uri.AppendTo(request.Url);
  request.Method.assign(head.Method);
  request.Host.assign(head.Host);
  request.Protocol.assign(head.Version);
  request.Origin = request.Host;

  // The first line of each header counts; True-Client-Ip, which a CDN sets to the client it
  // saw, replaces X-Forwarded-For wherever it stands.
  std::optional<std::string_view> trueClientIp;
  const auto first = [](std::string& field, bool& seen, std::string_view value) {
    if (!seen) field.assign(value);
    seen = true;
  };
  bool referer = false, connection = false, xff = false, realIP = false, requestedWith = false,
       encoding = false, language = false, agent = false, accept = false, cookie = false;
  for (const HeaderField& h : head.Headers) {
    const std::string_view n = h.name;
    // Only names of the lengths below can be wanted: most headers are passed over by their
    // length alone.
    switch (n.size()) {
      case 6:
        if (HeaderNameIs(n, "Accept")) {
          first(request.Accept, accept, h.value);
        } else if (HeaderNameIs(n, "Cookie")) {
          first(request.Cookie, cookie, h.value);
        }
        break;
      case 7:
        if (HeaderNameIs(n, "Referer")) first(request.Referer, referer, h.value);
        break;
      case 9:
        if (HeaderNameIs(n, "X-Real-Ip")) first(request.XRealIP, realIP, h.value);
        break;
      case 10:
        if (HeaderNameIs(n, "User-Agent")) {
          first(request.UserAgent, agent, h.value);
        } else if (HeaderNameIs(n, "Connection")) {
          first(request.Connection, connection, h.value);
        }
        break;
      case 14:
        if (HeaderNameIs(n, "True-Client-Ip") && !trueClientIp) trueClientIp = h.value;
        break;
      case 15:
        if (HeaderNameIs(n, "Accept-Encoding")) {
          first(request.AcceptEncoding, encoding, h.value);
        } else if (HeaderNameIs(n, "Accept-Language")) {
          first(request.AcceptLanguage, language, h.value);
        } else if (HeaderNameIs(n, "X-Forwarded-For")) {
          first(request.XForwardedFor, xff, h.value);
        }
        break;
      case 16:
        if (HeaderNameIs(n, "X-Requested-With")) {
          first(request.XRequestedWith, requestedWith, h.value);
        }
        break;
      default:
        break;
    }
  }
  if (trueClientIp) request.XForwardedFor.assign(*trueClientIp);
  request.Source = request.IpSrc;
  return {};
}

}  // namespace kiv::processor
