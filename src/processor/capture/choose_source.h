#pragma once
// chooseSource: the rules by which a request's Source may be replaced by an address that a
// proxy reported (X-Forwarded-For, X-Real-IP). Reads only the classifier; safe from any thread.

#include "data/request.h"
#include "ip/ip.h"

namespace kiv::processor {

// Starting from the Source the extraction step left:
// - with useXForwarded and a non-empty XForwardedFor: a single value becomes Source, untrimmed,
//   unless it is a private address (a value that is no address is not private); of a
//   comma-separated list the last piece that is a public address becomes Source, trimmed;
// - then, if Source equals IpSrc and XRealIP is set, XRealIP becomes Source as it is.
void chooseSource(data::Request& request, const ip::IP& ipPriv, bool useXForwarded);

}  // namespace kiv::processor
