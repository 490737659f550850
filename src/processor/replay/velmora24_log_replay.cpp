/*
 * Turns each shop log line into a request and sends it when it is due. Process lends the line loop
 * to ReplayStoredLog, which owns the log and the sender. For each line the loop parses, settles
 * the creation time, waits if needed, then fills and sends the record. A false result from the
 * sender or a wait ends the loop without an error.
 */
#include "processor/replay/velmora24_log_replay.h"

#include <stop_token>

#include "base/sleep.h"
#include "data/request.h"
#include "processor/formats/log_time_text.h"
#include "processor/formats/velmora24_log_item.h"
#include "processor/log_pacing.h"
#include "processor/record_sender.h"
#include "processor/replay/source_address.h"
#include "processor/replay/stored_log.h"
#include "processor/replay/stored_log_replay.h"

namespace kiv::processor {
namespace {

void fillRequest(data::Request& r, Velmora24LogItem&& item, const config::Config& config,
                 std::int64_t createdAt) {
  // The shop's layout has no forwarded-for field.
  const SourceAddress chosen = ChooseSourceAddress(item.Source, item.VirtualHost, {}, config);
  // The chosen views point into the item: copied before anything is moved out of it.
  r.IpSrc = chosen.source;
  r.Origin = chosen.source;
  r.Source = chosen.source;
  r.Host = chosen.host;
  r.Url = std::move(item.URL);
  r.Method = std::move(item.Method);
  r.Protocol = std::move(item.Protocol);
  r.Referer = std::move(item.Referer);
  r.UserAgent = std::move(item.UserAgent);
  r.CreatedAt = createdAt;
}

// Rounds down, also before 1970, where division alone would round towards zero: -1,500,000,000 ns
// gives -1, then -2.
std::int64_t floorSeconds(std::int64_t nanos) {
  std::int64_t s = nanos / 1'000'000'000;
  if (nanos % 1'000'000'000 < 0) --s;
  return s;
}

// Replays the log's lines until its end, a stop or a failure.
base::Status replayShopLines(processor::StoredLog& log, const config::Config& config,
                             RecordSender& records, const std::stop_token& stop) {
  Velmora24LineParser parser;
  const bool fixedPause = config.SleepFor > base::Duration::zero();
  // Lives across the whole loop, since later due times are measured from the first record's.
  processor::LogPacing pacing;
  while (!stop.stop_requested()) {
    auto line = log.Next();
    if (!line) {
      records.Error(line.error());
      return std::unexpected(line.error());
    }
    if (!*line) return {};

    auto item = parser.Parse(**line);
    if (!item) {
      if (!records.Reject(std::move(item.error()))) return {};
      continue;
    }

    std::int64_t createdAt = pacing.Due(item->Time);
    if (fixedPause) {
      if (!records.Flush() || !base::SleepFor(config.SleepFor, stop)) return {};
      // Read again after the pause, replacing the paced time, so the record carries the moment it
      // is made.
      createdAt = processor::NowNanos();
    } else if (createdAt > processor::NowNanos()) {
      // Records gathered so far leave first; otherwise they would sit out a wait meant for this
      // later one.
      if (!records.Flush()) return {};
      // Reached only when there is time to wait, so further lines logged at the same instant,
      // already due by then, announce nothing.
      if (!config.Quiet &&
          !records.Info(ZoneLogTimeText(floorSeconds(item->Time), item->ZoneOffset))) {
        return {};
      }
      if (!processor::WaitUntilNanos(createdAt, stop)) return {};
    }
    fillRequest(records.Add(), std::move(*item), config, createdAt);
    if (!records.Send()) return {};
  }
  return {};
}

}  // namespace

base::Status Velmora24LogReplay::Process(const config::Config& config, Channels& channels) {
  return ReplayStoredLog(
      Logfile, config, channels,
      [&](processor::StoredLog& log, RecordSender& records, const std::stop_token& stop) {
        return replayShopLines(log, config, records, stop);
      });
}

}  // namespace kiv::processor
