#pragma once
// The last step of every source for a finished record: the trace line, then the record.

#include <stop_token>
#include <string>
#include <string_view>

#include "data/request.h"
#include "processor/channels.h"

namespace kiv::processor {

// The trace line of a record: "[<Source>] <Url>\n".
std::string TraceLine(std::string_view source, std::string_view url);

// Sends TraceLine to InfoChan when trace is on, then the record, encoded, to ReqChan (a batch
// of its own). False when a send gave up: the channel was closed, or stop was
// requested before the value was taken (without a stop token the sends wait as long as the
// channels are open).
bool SendRequest(data::Request&& request, bool trace, Channels& channels,
                 const std::stop_token& stop = {});

}  // namespace kiv::processor
