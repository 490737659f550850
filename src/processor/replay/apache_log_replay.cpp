#include "processor/replay/apache_log_replay.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "base/line_reader.h"
#include "base/sleep.h"
#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "processor/formats/apache_log_request.h"
#include "processor/log_pacing.h"
#include "processor/record_sender.h"
#include "processor/replay/source_address.h"

namespace kiv::processor {

base::Status ApacheLogReplay::Process(const config::Config& config, Channels& channels) {
  base::UniqueFd fd(::open(logfile_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathError("open", logfile_, errno));
  base::LineReader reader(fd.get(), {.maxLine = kMaxLine, .dropCR = true, .lastLineAtEnd = true});
  const std::stop_token stop = channels.Stop.get_token();
  RecordSender records(channels, config.Trace, stop);
  auto status = replayLines(reader, config, records, stop);
  records.Flush();
  return status;
}

base::Status ApacheLogReplay::replayLines(base::LineReader& reader, const config::Config& config,
                                          RecordSender& records, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    std::string_view line;
    switch (reader.Next(line)) {
      case base::LineReader::Result::kLine:
        if (!handleLine(line, config, records, stop)) return {};
        break;
      case base::LineReader::Result::kError:
        if (reader.Pending()) return base::Fail(base::PathError("read", logfile_, reader.Errno()));
        return {};
      default:  // the end, or a line too long to read: nothing more to replay
        return {};
    }
  }
  return {};
}

bool ApacheLogReplay::handleLine(std::string_view line, const config::Config& config,
                                 RecordSender& records, const std::stop_token& stop) {
  auto entry = ParseAccessLogEntry(parser_, line);
  if (!entry) return records.Reject(std::move(entry.error()));

  const bool fixedPause = config.SleepFor > base::Duration::zero();
  const std::int64_t now = processor::NowNanos();
  std::int64_t createdAt = now;
  if (fixedPause) {
    if (!records.Flush() || !base::SleepFor(config.SleepFor, stop)) return false;
    createdAt = processor::NowNanos();
  } else if (entry->Time) {
    // The first entry with a time is due now; the others keep their logged distance to it.
    createdAt = pacing_.Due(*entry->Time);
    if (createdAt > now) {
      if (!records.Flush() || !base::SleepFor(std::chrono::nanoseconds(createdAt - now), stop)) {
        return false;
      }
    }
  }
  // An entry without a usable time has no place in the logged pacing: it goes at once, with
  // the time it is sent at.

  const SourceAddress chosen =
      ChooseSourceAddress(entry->Host, entry->VirtualHost, entry->ForwardedFor, config);
  FillApacheRequest(records.Add(), std::move(*entry), chosen.source, chosen.host, createdAt);
  return records.Send();
}

}  // namespace kiv::processor
