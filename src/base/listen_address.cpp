/*
 * Turns listen addresses into a host and port and back to text. ParseListenAddress cuts at the
 * last colon, checks the port first and then the host, as a bracketed IPv6 literal or as a name.
 * String puts the brackets back, so a parsed IPv6 address can be parsed again.
 */
#include "base/listen_address.h"

#include <arpa/inet.h>

#include <charconv>

namespace kiv::base {
namespace {

bool isIPv6Literal(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// A DNS name or an IPv4 literal: dot-separated labels of letters, digits and hyphens that
// neither start nor end with a hyphen.
bool isHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t label = 0;
  char prev = '.';
  for (char c : s) {
    if (c == '.') {
      // Empty labels fail here, as in ".a" or "a..b", but one dot at the very end passes: "a."
      // leaves the loop with prev at '.'.
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-') return false;
      if (c == '-' && label == 0) return false;
      if (++label > 63) return false;
    }
    prev = c;
  }
  return prev != '-';
}

std::optional<std::uint16_t> parsePort(std::string_view s) {
  // Five digits hold 65535 and cannot overflow value; leading zeros count, so "00080" is 80 and
  // "000080" fails.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Comparing end refuses a number with something after it, such as "80x".
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string ListenAddress::String() const {
  const std::string p = std::to_string(port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + p;
  return host + ":" + p;
}

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  // The last colon, because an IPv6 host has its own.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    const std::string inner(host.substr(1, host.size() - 2));
    if (!isIPv6Literal(inner)) return std::nullopt;
    return ListenAddress{inner, *port};
  }
  if (!host.empty() && !isHostName(host)) return std::nullopt;
  return ListenAddress{std::string(host), *port};
}

}  // namespace kiv::base
