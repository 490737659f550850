/*
 * Picks the source by letting each later candidate replace the one before, then cuts the winner at
 * its first comma.
 */
#include "processor/replay/source_address.h"

#include "base/white_space.h"
#include "ip/address.h"

namespace kiv::processor {

SourceAddress ChooseSourceAddress(std::string_view client, std::string_view virtualHost,
                                  std::string_view forwardedFor, const config::Config& config) {
  std::string_view source = client;
  if (config.UseVhostAsSource && !virtualHost.empty()) {
    if (const auto comma = virtualHost.find(','); comma != std::string_view::npos && comma > 0) {
      virtualHost = virtualHost.substr(0, comma);
    }
    if (ip::ParseAddress(virtualHost)) source = virtualHost;
  }
  if (config.UseXForwardedAsSource && !forwardedFor.empty()) source = forwardedFor;
  if (const auto comma = source.find(','); comma != std::string_view::npos) {
    source = base::TrimSpace(source.substr(0, comma));
  }
  // Without a colon, find gives npos and substr keeps the whole name.
  return {source, virtualHost.substr(0, virtualHost.find(':'))};
}

}  // namespace kiv::processor
