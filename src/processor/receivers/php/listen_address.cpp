/*
 * Takes the option as the address if it parses, otherwise every interface on kPhpDefaultPort.
 */
#include "processor/receivers/php/listen_address.h"

namespace kiv::processor {

ListenAddress PhpListenAddress(std::string_view option) {
  if (auto a = base::ParseListenAddress(option)) return *a;
  return ListenAddress{"", kPhpDefaultPort};
}

}  // namespace kiv::processor
