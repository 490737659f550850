/*
 * Opens a log, hands it with a record sender to the caller's replay function, and passes back its
 * result.
 */
#include "processor/replay/stored_log_replay.h"

namespace kiv::processor {

base::Status ReplayStoredLog(const std::string& path, const config::Config& config,
                             Channels& channels, const ReplayLines& replay) {
  auto log = processor::StoredLog::Open(path);
  if (!log) return std::unexpected(log.error());
  const std::stop_token stop = channels.Stop.get_token();
  RecordSender records(channels, config.Trace, stop);
  auto status = replay(**log, records, stop);
  // Runs after a failure too, so records read before it still go out.
  records.Flush();
  return status;
}

}  // namespace kiv::processor
