#pragma once
// processPacket: turns one decoded packet into at most one Request: network fields, extraction
// by the configured protocol, source-address rules, optional trace line, then the record into
// ReqChan. The capture's workers take the steps apart, so that they build the records of a
// whole batch first and queue them together: CannotBeRequest passes over packets cheaply,
// fillRequest builds each record in place, and RecordWorkers queues the batch's records.
// processPacket and buildRequest are the same steps for one packet. All of them share only the
// Channels, the read-only Config and the read-only classifier.

#include <expected>

#include "base/error.h"
#include "config/config.h"
#include "data/request.h"
#include "ip/ip.h"
#include "processor/capture/packet.h"
#include "processor/channels.h"

namespace kiv::processor {

// Fills request (new and empty) from packet; the reason when the packet yields no record, as
// buildRequest gives it. Lets a caller build records in place, where they are sent from.
base::Status fillRequest(const Packet& packet, const config::Config& config, const ip::IP& ipPriv,
                         data::Request& request);

// The record for packet, or the reason it yields none ("the packet's TCP layer is empty",
// "the packets application layer is empty", "application layer is too small", or the
// extraction error). Sends nothing.
std::expected<data::Request, base::Error> buildRequest(const Packet& packet,
                                                       const config::Config& config,
                                                       const ip::IP& ipPriv);

// True when packet surely yields no record, told without parsing it: no TCP layer, a payload
// of fewer than 50 bytes, or, for HTTP, a payload that starts like a response ("HTTP/"). With
// the default filter most captured packets are such (acknowledgements, responses): they cost
// this look, and buildRequest's full parse only when their entry is written. False does not
// mean the packet yields a record.
bool CannotBeRequest(const Packet& packet, const config::Config& config);

// buildRequest, then, with Trace, the line "[Source] Url\n" to InfoChan and the record to
// ReqChan. Blocks while ReqChan is full and while the trace line waits for the information
// logger. Returns the reason when the packet yields no record; the caller reports it.
base::Status processPacket(const Packet& packet, Channels& channels, const config::Config& config,
                           const ip::IP& ipPriv);

}  // namespace kiv::processor
