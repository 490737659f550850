#pragma once
// The frame the stored-log replays (shop, WebSphere Commerce) share: the log opened, its lines
// replayed through a RecordSender, and the records still gathered queued at the end.

#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "processor/channels.h"
#include "processor/record_sender.h"
#include "processor/replay/stored_log.h"

namespace kiv::processor {

// Replays the lines of an opened log until its end, a stop or a failure; its result is the
// replay's.
using ReplayLines = std::function<base::Status(processor::StoredLog& log, RecordSender& records,
                                               const std::stop_token& stop)>;

// Opens path (failing with StoredLog::Open's error), runs replay on it with a RecordSender on
// channels whose sends give up on the stop request, then queues what it still holds. The log
// is closed on return.
base::Status ReplayStoredLog(const std::string& path, const config::Config& config,
                             Channels& channels, const ReplayLines& replay);

}  // namespace kiv::processor
