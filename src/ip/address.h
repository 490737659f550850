#pragma once
// Address: an IPv4 or IPv6 address in binary form (4 or 16 bytes), with the text forms the
// records use: dotted decimal for IPv4 and for IPv4-mapped IPv6, the compressed form of
// RFC 5952 for other IPv6 addresses. Plain value type; nothing is shared.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv::ip {

struct Address {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t size = 0;  // 4 or 16

  std::span<const std::uint8_t> Bytes() const { return {bytes.data(), size}; }

  // Copies 4 or 16 bytes; any other length gives nullopt.
  static std::optional<Address> FromBytes(std::span<const std::uint8_t> raw);
  // Copies the Size (4 or 16) bytes at raw: with the size known the copy is a few moves, as
  // a packet decoder wants it for every packet.
  template <std::uint8_t Size>
  static Address Of(const std::uint8_t* raw) {
    static_assert(Size == 4 || Size == 16);
    Address a;
    std::memcpy(a.bytes.data(), raw, Size);
    a.size = Size;
    return a;
  }
};

// Parses dotted-decimal IPv4 (4 bytes) or IPv6 text, including IPv6 with an embedded dotted
// quad (16 bytes). Zones ("%eth0"), brackets, blanks and leading zeros in IPv4 parts are
// rejected: the text must be an address and nothing else.
std::optional<Address> ParseAddress(std::string_view text);

// Whether raw is an IPv4 address written in 16-byte IPv4-mapped form (::ffff:a.b.c.d).
bool IsIPv4Mapped(std::span<const std::uint8_t> raw);

// Text form of a 4- or 16-byte address as described above; an empty text for any other
// length.
std::string FormatAddress(std::span<const std::uint8_t> raw);
// Writes the same text at the end of out.
void AppendAddress(std::string& out, std::span<const std::uint8_t> raw);

}  // namespace kiv::ip
