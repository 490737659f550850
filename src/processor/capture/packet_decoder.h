#pragma once
// The packet decoder: from a captured frame of a given link type down to the TCP payload.
// Link types: Ethernet (with 802.1Q, 802.1ad and QinQ tags), Linux cooked capture v1 and v2,
// BSD loopback (NULL and LOOP), raw IPv4/IPv6. Network layers: IPv4 (fragments carry no TCP
// layer), IPv6 with its extension headers, IP inside IP. Stateless: safe from any thread.

#include "processor/capture/packet.h"

namespace kiv::processor {

// Whether frames of this libpcap link type (DLT_*) can be decoded.
bool LinkTypeSupported(int linkType);

// Decodes packet.Data as a frame of linkType and fills the layer fields of packet. Damaged or
// truncated headers end decoding at that layer, leaving the layers found so far, and name the
// problem in DecodeError.
void DecodePacket(int linkType, Packet& packet);

}  // namespace kiv::processor
