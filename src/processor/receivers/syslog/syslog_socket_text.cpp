/*
 * Words a failed socket step as one line of error text.
 */
#include "processor/receivers/syslog/syslog_socket_text.h"

#include <fmt/format.h>

#include <asio/error.hpp>

#include "base/sys_error.h"

namespace kiv::processor {
namespace {

std::string reason(const std::error_code& ec) {
  // Only system codes are errno values; resolver codes have their own numbering.
  if (ec.category() == asio::system_category()) return base::ErrnoText(ec.value());
  return ec.message();
}

}  // namespace

base::Error ListenError(std::string_view network, std::string_view address, std::string_view op,
                        const std::error_code& ec) {
  // A failed UDP lookup of ":514" starts "listen udp :514: lookup: ".
  return base::Error(fmt::format("listen {} {}: {}: {}", network, address, op, reason(ec)));
}

}  // namespace kiv::processor
