#pragma once
// The last step of every source for a finished record: the trace line, then the record.

#include <stop_token>

#include "data/request.h"
#include "processor/channels.h"

namespace kiv::processor {

// Sends "[<Source>] <Url>\n" to InfoChan when trace is on, then the record to ReqChan (which
// owns it from then on). False when a send gave up: the channel was closed, or stop was
// requested before the value was taken (without a stop token the sends wait as long as the
// channels are open).
bool SendRequest(data::Request&& request, bool trace, Channels& channels,
                 const std::stop_token& stop = {});

}  // namespace kiv::processor
