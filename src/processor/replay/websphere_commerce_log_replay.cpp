/*
 * Turns each stored line into a request record and sends it once it is due. Process hands
 * ReplayStoredLog a callback that loops over the log: decode the line, parse its time, wait if the
 * record is due later, then fill and send it. A line that cannot be decoded or timed is rejected
 * and the loop goes on. A failed read ends the replay with its error, while a refused send or an
 * interrupted wait ends it without one.
 */
#include "processor/replay/websphere_commerce_log_replay.h"

#include <stop_token>

#include "data/request.h"
#include "processor/formats/log_time_text.h"
#include "processor/formats/websphere_commerce_log_item.h"
#include "processor/log_pacing.h"
#include "processor/record_sender.h"
#include "processor/replay/source_address.h"
#include "processor/replay/stored_log.h"
#include "processor/replay/stored_log_replay.h"

namespace kiv::processor {
namespace {

void fillRequest(data::Request& r, WebsphereCommerceLogItem&& item, const config::Config& config,
                 std::int64_t createdAt) {
  const SourceAddress chosen =
      ChooseSourceAddress(item.Source, item.VirtualHost, item.ForwardedFor, config);
  // The chosen views point into the item: copied before anything is moved out of it.
  r.IpSrc = chosen.source;
  r.Origin = chosen.source;
  r.Source = chosen.source;
  r.Host = chosen.host;
  r.Url = std::move(item.Path);
  // No separator is put in between: "/shop" and "?id=7" give "/shop?id=7", so the question mark
  // has to come with the logged query.
  if (!item.Query.empty() && item.Query != "-") r.Url += item.Query;
  r.XForwardedFor = std::move(item.ForwardedFor);
  r.Method = std::move(item.Method);
  r.Protocol = std::move(item.Protocol);
  r.Referer = std::move(item.Referer);
  r.UserAgent = std::move(item.UserAgent);
  r.CreatedAt = createdAt;
}

// Replays the log's lines until its end, a stop or a failure.
base::Status replayCommerceLines(processor::StoredLog& log, const config::Config& config,
                                 RecordSender& records, const std::stop_token& stop) {
  processor::LogPacing pacing;
  while (!stop.stop_requested()) {
    auto line = log.Next();
    if (!line) return std::unexpected(line.error());
    // A result without a line is the end of the log, unlike the read error above.
    if (!*line) return {};

    auto item = DecodeWebsphereCommerceLine(**line);
    if (!item) {
      if (!records.Reject(std::move(item.error()))) return {};
      continue;
    }
    const auto seconds = ParseLogSeconds(item->Time);
    if (!seconds) {
      if (!records.Reject(seconds.error())) return {};
      continue;
    }
    item->Timestamp = *seconds;

    const std::int64_t due = pacing.Due(processor::SecondsToNanos(*seconds));
    if (due > processor::NowNanos()) {
      // Records already made would otherwise sit in the batch through the whole wait.
      if (!records.Flush()) return {};
      if (!config.Quiet && !records.Info(LocalLogTimeText(*seconds))) return {};
      if (!processor::WaitUntilNanos(due, stop)) return {};
    }
    // CreatedAt takes the due time, not the clock's reading, so a record sent late keeps its place
    // in the schedule.
    fillRequest(records.Add(), std::move(*item), config, due);
    if (!records.Send()) return {};
  }
  return {};
}

}  // namespace

base::Status WebsphereCommerceLogReplay::Process(const config::Config& config, Channels& channels) {
  return ReplayStoredLog(
      Logfile, config, channels,
      [&](processor::StoredLog& log, RecordSender& records, const std::stop_token& stop) {
        return replayCommerceLines(log, config, records, stop);
      });
}

}  // namespace kiv::processor
