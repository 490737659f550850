#pragma once
// ApacheLogReplay: reads one stored Apache-style access log (`apache-replay`) from its
// beginning to its end and publishes a Request per line, paced like the logged traffic (the
// first entry is due at once, each later one at its logged distance from the first; entries
// already due go at once) or, with `sleep`, after a fixed pause each. The log format is
// settled by the first readable line (AccessLogParser).
//
// Source address: the client host; with use-vhost-as-source a virtual host (cut before a ","
// after its first character) that is an IP address replaces it; then with use-x-forwarded the
// forwarded-for value, when there is one; a source with a "," is cut before it and trimmed.
// The host name is the virtual host (as cut) up to its first ":". CreatedAt is the due time,
// or with `sleep` the time of sending. An entry without a usable time (AccessLogParser) is
// sent at once with the time of sending, and the pacing of the others is not changed by it.
//
// Lines end at a line feed (a carriage return before it is dropped) and may hold at most
// 65,535 bytes; a longer line ends the replay as the end of the file does. A failed read ends
// it too, with the read error when part of a line had been read before it. The file is
// opened and closed by Process; a stop request ends the replay after the line in hand. Records
// made in a row are queued in batches (RecordSender), each batch before any pause or error
// line; those already made when a stop comes are queued as far as there is room.

#include <optional>
#include <stop_token>
#include <string>

#include "base/line_reader.h"
#include "processor/formats/access_log_parser.h"
#include "processor/log_pacing.h"
#include "processor/processor.h"
#include "processor/record_sender.h"

namespace kiv::processor {

class ApacheLogReplay : public Processor {
 public:
  static constexpr std::size_t kMaxLine = 65535;

  explicit ApacheLogReplay(std::string logfile) : logfile_(std::move(logfile)) {}

  // The error of opening the file, or of a read that failed mid-line; no error at its end.
  base::Status Process(const config::Config& config, Channels& channels) override;

  const std::string& Logfile() const { return logfile_; }

 private:
  // Replays the lines until the end, a stop or a failure.
  base::Status replayLines(base::LineReader& reader, const config::Config& config,
                           RecordSender& records, const std::stop_token& stop);
  // False once a stop was requested.
  bool handleLine(std::string_view line, const config::Config& config, RecordSender& records,
                  const std::stop_token& stop);

  std::string logfile_;
  std::optional<AccessLogParser> parser_;
  processor::LogPacing pacing_;  // the logged times, kept in their distances
};

}  // namespace kiv::processor
