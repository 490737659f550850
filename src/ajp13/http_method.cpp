#include "ajp13/http_method.h"

#include <array>

namespace kiv::ajp13 {
namespace {

// Indexed by code; code 0 is not a method. VERSION-CONTROL and BASELINE-CONTROL keep the
// protocol's spelling without the hyphen.
constexpr std::array<std::string_view, 28> kMethodNames = {
    "UNKNOWN",    "OPTIONS",     "GET",
    "HEAD",       "POST",        "PUT",
    "DELETE",     "TRACE",       "PROPFIND",
    "PROPPATCH",  "MKCOL",       "COPY",
    "MOVE",       "LOCK",        "UNLOCK",
    "ACL",        "REPORT",      "VERSIONCONTROL",
    "CHECKIN",    "CHECKOUT",    "UNCHECKOUT",
    "SEARCH",     "MKWORKSPACE", "UPDATE",
    "LABEL",      "MERGE",       "BASELINECONTROL",
    "MKACTIVITY",
};

}  // namespace

std::string_view HTTPMethod::String() const {
  return code < kMethodNames.size() ? kMethodNames[code] : kMethodNames[0];
}

}  // namespace kiv::ajp13
