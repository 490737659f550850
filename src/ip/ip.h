#pragma once
// IP: the private-network classifier. It tells whether an address lies in one of a fixed list
// of private, local and loopback networks; the live capture uses it to refuse such addresses
// as a request's source when they come from X-Forwarded-For. Built once by NewIP and only
// read afterwards, so any number of threads may query one instance.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kiv::ip {

// A network as its address and mask, 4 bytes each for IPv4 and 16 for IPv6.
struct IPNet {
  std::array<std::uint8_t, 16> ip{};
  std::array<std::uint8_t, 16> mask{};
  std::uint8_t size = 0;

  // "10.0.0.0/8", "fd00::/8".
  std::string String() const;
  // Whether addr (4 or 16 bytes; an IPv4-mapped IPv6 address counts as its IPv4 part) lies in
  // this network. An address of another family or length never does.
  bool Contains(std::span<const std::uint8_t> addr) const;
  bool operator==(const IPNet&) const = default;
};

class IP {
 public:
  // Whether some network of the list contains addr. An empty span stands for an absent
  // address (a text that did not parse) and is never private.
  bool IsPrivate(std::span<const std::uint8_t> addr) const;
  // The first network of the list, in list order, that contains addr; nullopt if none.
  std::optional<IPNet> Network(std::span<const std::uint8_t> addr) const;

  const std::vector<IPNet>& PrivateNetworks() const { return private_networks_; }

 private:
  friend IP NewIP();
  std::vector<IPNet> private_networks_;
};

// The classifier with 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fd00::/8 and 127.0.0.0/8, in
// this order. Link-local, fc00::/8 and ::1 are deliberately not in the list.
IP NewIP();

}  // namespace kiv::ip
