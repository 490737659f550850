/*
 * Classifies addresses against a short list of networks built once by NewIP. IsPrivate relies on
 * Network, which walks the list and lets Contains compare the masked bytes. The prefix length is
 * not stored: makeNet turns it into a mask, and String counts it back.
 */
#include "ip/ip.h"

#include <algorithm>

#include "ip/address.h"

namespace kiv::ip {
namespace {

IPNet makeNet(std::span<const std::uint8_t> addr, int prefixBits) {
  IPNet net;
  net.size = static_cast<std::uint8_t>(addr.size());
  for (std::size_t i = 0; i < addr.size(); ++i) {
    // A /12 gives the bytes 8, 4, 0 and 0 network bits.
    const int bits = std::clamp(prefixBits - static_cast<int>(i) * 8, 0, 8);
    // For 4 bits, 0xFF00 >> 4 is 0x0FF0, whose low byte 0xF0 is the mask.
    net.mask[i] = static_cast<std::uint8_t>(0xFF00 >> bits);
    net.ip[i] = addr[i] & net.mask[i];
  }
  return net;
}

int prefixLength(const IPNet& net) {
  int bits = 0;
  for (std::size_t i = 0; i < net.size; ++i) {
    for (std::uint8_t m = net.mask[i]; m & 0x80; m = static_cast<std::uint8_t>(m << 1)) ++bits;
  }
  return bits;
}

}  // namespace

std::string IPNet::String() const {
  return FormatAddress(std::span<const std::uint8_t>(ip.data(), size)) + "/" +
         std::to_string(prefixLength(*this));
}

bool IPNet::Contains(std::span<const std::uint8_t> addr) const {
  if (IsIPv4Mapped(addr)) addr = addr.subspan(12);
  if (addr.size() != size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    if ((addr[i] & mask[i]) != (ip[i] & mask[i])) return false;
  }
  return true;
}

bool IP::IsPrivate(std::span<const std::uint8_t> addr) const { return Network(addr).has_value(); }

std::optional<IPNet> IP::Network(std::span<const std::uint8_t> addr) const {
  for (const IPNet& net : private_networks_) {
    if (net.Contains(addr)) return net;
  }
  return std::nullopt;
}

IP NewIP() {
  static constexpr std::uint8_t k10[4] = {10, 0, 0, 0};
  static constexpr std::uint8_t k172[4] = {172, 16, 0, 0};
  static constexpr std::uint8_t k192[4] = {192, 168, 0, 0};
  // The fifteen bytes not listed are zero.
  static constexpr std::uint8_t kFd00[16] = {0xfd};
  static constexpr std::uint8_t k127[4] = {127, 0, 0, 0};
  IP ip;
  ip.private_networks_ = {makeNet(k10, 8), makeNet(k172, 12), makeNet(k192, 16), makeNet(kFd00, 8),
                          makeNet(k127, 8)};
  return ip;
}

}  // namespace kiv::ip
