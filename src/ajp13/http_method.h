#pragma once
// HTTPMethod: the one-byte method code of an AJP13 forward request. AJP13 sends the method as
// a code rather than as text; String gives back the name a web server would have received.

#include <cstdint>
#include <string_view>

namespace kiv::ajp13 {

struct HTTPMethod {
  std::uint8_t code = 0;

  // The method's name, "UNKNOWN" for a code outside the protocol's table (0 and 28 to 255).
  // The view refers to static storage.
  std::string_view String() const;

  bool operator==(const HTTPMethod&) const = default;
};

}  // namespace kiv::ajp13
