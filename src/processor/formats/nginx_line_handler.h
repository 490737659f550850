#pragma once
// NginxLineHandler: turns one line of an nginx-format log into a Request, for both the
// following source (NginxLogCapture) and the replay (NginxLogReplay).
//
// Per line: match the format; the source address from $remote_addr, replaced by a forwarded
// address from $http_x_forwarded_for and cut before its first ","; the time from $time_local;
// method, URL and protocol from $request; referer and user agent. Rejected lines go to the
// error queue (an empty source address in the replay only as an information line); the
// record goes to the request queue.
//
// The two sources differ in what they do once the time is known: the capture keeps it, the
// replay waits until the line is due and may stamp the record with another time. That step is
// the Pacer given at construction; it runs in the caller's thread.
//
// Records of lines handled in a row are queued together, up to RecordSender::kBatch at a time
// (with tracing, each right after its trace line): the source calls Flush once it has no further
// line at hand and before it waits for anything (the replay's Pacer before a pause); the handler
// flushes itself before it sends an error or information line and when it stops.
//
// The handler holds the matcher, keeps references to the Config and Channels (which must
// outlive it) and is used by one thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "processor/channels.h"
#include "processor/formats/log_format_entry.h"
#include "processor/formats/log_format_matcher.h"
#include "processor/record_sender.h"

namespace kiv::processor {

class NginxLineHandler {
 public:
  enum class Mode { kCapture, kReplay };

  // Given the logged time of a line (nanoseconds since the Unix epoch), waits as the source
  // paces and returns the record's CreatedAt, or nullopt when a stop was requested meanwhile.
  using Pacer = std::function<std::optional<std::int64_t>(std::int64_t logged)>;

  // The handler for format, or the error when the format gives no valid pattern.
  static std::expected<NginxLineHandler, base::Error> Build(std::string_view format, Mode mode,
                                                            Pacer pacer,
                                                            const config::Config& config,
                                                            Channels& channels);

  // Handles one line; its record carries position (where a followed line ended). Returns false
  // when the source must stop: in the replay a stop was requested (while pacing or sending), or
  // a queue has been closed. The capture's sends do not give up on a stop: a line it has taken
  // is published.
  bool Handle(std::string_view line, data::FilePosition position = {});

  // Queues the records of the lines handled so far; false as Handle. In the replay a stop
  // request ends only a wait for room: records that fit are still queued.
  bool Flush() { return records_.Flush(); }

 private:
  NginxLineHandler(LogFormatMatcher matcher, Mode mode, Pacer pacer, const config::Config& config,
                   Channels& channels);

  std::optional<std::string_view> value(std::optional<std::size_t> index) const;
  bool fieldError(std::string_view name);
  // Flushes, then sends the error or information line.
  bool report(base::Error error);
  bool inform(std::string line);
  std::expected<std::int64_t, base::Error> parseTime(std::string_view text);

  LogFormatMatcher matcher_;
  Mode mode_;
  Pacer pacer_;
  const config::Config& config_;
  std::string host_;  // Host of every record

  // Positions of the variables in the matcher's entries (absent: the format lacks them).
  std::optional<std::size_t> remoteAddr_, forwardedFor_, timeLocal_, request_, referer_, userAgent_;

  // The records, and the error and information lines in order with them; in the replay every
  // send gives up on a stop request.
  RecordSender records_;
  LogFormatEntry entry_;  // reused for every line
  // Consecutive lines mostly carry the same second: the last time text and its value.
  std::string lastTimeText_;
  std::int64_t lastTime_ = 0;
};

}  // namespace kiv::processor
