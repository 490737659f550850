#pragma once
// Base-128 varints of the protobuf wire format: 7 bits per byte, least significant group
// first, the high bit set on every byte but the last. Shared by the Request codec, its
// descriptor and the tools that read records.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace kiv::data {

// Bytes that putVarint writes for v: one per started group of 7 bits, at least one.
constexpr std::size_t varintSize(std::uint64_t v) {
  // (bits * 9 + 64) / 64 equals ceil(bits / 7) for 1 to 64 bits, without a division.
  return (static_cast<std::size_t>(std::bit_width(v | 1)) * 9 + 64) / 64;
}

constexpr bool varintSizeIsExact() {
  for (unsigned bits = 1; bits <= 64; ++bits) {
    if (varintSize(std::uint64_t{1} << (bits - 1)) != (bits + 6) / 7) return false;
  }
  return varintSize(0) == 1;
}
static_assert(varintSizeIsExact());

// Writes v at p, which must have room for varintSize(v) bytes; returns the byte after it.
inline std::uint8_t* putVarint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

enum class VarintStatus { kOk, kOverflow, kEof };

// Reads a varint from data[pos, size) and advances pos past it. Like the reference decoders,
// ten bytes are accepted (bits past 64 are dropped) and an eleventh is an overflow.
inline VarintStatus readVarint(const std::uint8_t* data, std::size_t size, std::size_t& pos,
                               std::uint64_t& out) {
  std::uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return VarintStatus::kOverflow;
    if (pos >= size) return VarintStatus::kEof;
    const std::uint8_t b = data[pos++];
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  out = v;
  return VarintStatus::kOk;
}

}  // namespace kiv::data
