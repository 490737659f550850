#pragma once
// PacketBatch: packets that travel together from the reader to one worker, with the one copy of
// their captured bytes that every Packet of the batch views. Moving a batch leaves the bytes
// where they are, so the packets stay valid; the batch is the unit of ownership.

#include <cstdint>
#include <vector>

#include "processor/capture/packet.h"

namespace kiv::processor {

struct PacketBatch {
  std::vector<std::uint8_t> Bytes;  // the captured frames, back to back
  std::vector<Packet> Packets;      // in capture order
};

}  // namespace kiv::processor
