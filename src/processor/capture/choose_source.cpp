/*
 * Picks a request's Source from proxy headers, with X-Real-IP consulted only while Source still
 * equals IpSrc.
 */
#include "processor/capture/choose_source.h"

#include <string_view>

#include "base/white_space.h"
#include "ip/address.h"

namespace kiv::processor {
namespace {

bool isPrivate(const ip::IP& ipPriv, std::string_view text) {
  const auto addr = ip::ParseAddress(base::TrimSpace(text));
  // Text that does not parse counts as not private, so a single value such as "unknown" is
  // accepted.
  return addr && ipPriv.IsPrivate(addr->Bytes());
}

}  // namespace

void chooseSource(data::Request& request, const ip::IP& ipPriv, bool useXForwarded) {
  const std::string_view xff = request.XForwardedFor;
  if (useXForwarded && !xff.empty()) {
    if (xff.find(',') == std::string_view::npos) {
      if (!isPrivate(ipPriv, xff)) request.Source = request.XForwardedFor;
    } else {
      // The rightmost public address is the one the nearest trusted proxy saw.
      std::string_view rest = xff;
      while (true) {
        const std::size_t comma = rest.rfind(',');
        const std::string_view piece =
            base::TrimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        const auto addr = ip::ParseAddress(piece);
        if (addr && !ipPriv.IsPrivate(addr->Bytes())) {
          request.Source.assign(piece);
          break;
        }
        // The leftmost piece has been tried too, so Source stays as it was.
        if (comma == std::string_view::npos) break;
        rest = rest.substr(0, comma);
      }
    }
  }
  if (request.Source == request.IpSrc && !request.XRealIP.empty()) {
    request.Source = request.XRealIP;
  }
}

}  // namespace kiv::processor
