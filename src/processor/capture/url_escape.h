#pragma once
// Percent-encoding of URL components as a server's URL parser does it: which bytes a component
// may hold unescaped, how escapes are checked and decoded, and how a decoded component is
// encoded again. Stateless helpers for RequestUri.

#include <optional>
#include <string>
#include <string_view>

namespace kiv::processor::url {

enum class Component { kPath, kHost, kZone, kUserPassword };

// The sub-delimiters of RFC 3986: allowed unescaped in hosts, paths and user information.
inline constexpr std::string_view kSubDelims = "!$&'()*+,;=";

// Whether c is one of the characters of set.
constexpr bool OneOf(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Whether byte c has to be percent-encoded in the component.
bool ShouldEscape(unsigned char c, Component mode);

// Checks every percent escape of s (and, for hosts, which bytes may appear at all). Returns the
// reason text when s is not acceptable: `invalid URL escape "%zz"` or
// `invalid character "{" in host name`.
std::optional<std::string> CheckEscapes(std::string_view s, Component mode);

// Decodes the escapes of s, which CheckEscapes has accepted.
std::string Unescape(std::string_view s);

// Encodes every byte that ShouldEscape names, as %XX with upper-case hex digits.
std::string Escape(std::string_view s, Component mode);

// Whether s, as received, is a validly encoded path: no byte in it would need encoding.
bool ValidEncodedPath(std::string_view s);

}  // namespace kiv::processor::url
