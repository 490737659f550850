#pragma once
// Packet: one captured frame, decoded. Its bytes are a copy of what libpcap captured, so the
// packet stays valid after the reader has moved on; the copy is held by the PacketBatch the
// packet travels in (or, in tests, by whoever made the packet). The decoder records the layers
// it found as values and as offsets into the bytes. A Packet goes from the reader through the
// packet queue to one worker and is never shared.

#include <cstdint>
#include <optional>
#include <span>

#include "ip/address.h"

namespace kiv::processor {

struct IPLayer {
  ip::Address Src;
  ip::Address Dst;
};

struct TCPLayer {
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  std::uint32_t Seq = 0;
};

struct Packet {
  std::span<const std::uint8_t> Data;  // the captured bytes, held by the packet's batch
  std::int64_t CreatedAt = 0;          // capture time, nanoseconds since the Unix epoch

  // The first IPv4 and the first IPv6 layer in the frame: for IP inside IP the outer one.
  std::optional<IPLayer> IPv4;
  std::optional<IPLayer> IPv6;
  // Absent when the segment is not TCP, is an IP fragment, or its header is damaged.
  std::optional<TCPLayer> TCP;
  std::uint32_t PayloadOffset = 0;
  std::uint32_t PayloadSize = 0;
  // Why decoding stopped before a TCP layer, for diagnostics; null when nothing was wrong.
  const char* DecodeError = nullptr;

  // The TCP payload; empty when there is none.
  std::span<const std::uint8_t> Payload() const { return Data.subspan(PayloadOffset, PayloadSize); }
};

}  // namespace kiv::processor
