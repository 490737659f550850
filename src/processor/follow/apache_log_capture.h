#pragma once
// ApacheLogCapture: follows live Apache-style access logs (the file-name patterns of
// `apache-log`, through TailFiles) and publishes a Request per new line, stamped with the
// line's logged time and carrying where the line ended in its file (Position). The log format
// (Apache text or LTSV) is settled by the first readable line (AccessLogParser).
//
// Source address: the client host, or with use-x-forwarded the forwarded-for value when there
// is one, cut before its first ","; with use-vhost-as-source, a virtual host (its first list
// member, trimmed) that is an IP address replaces it and is the host name with any port;
// otherwise the host name is the virtual host up to its first ":".
//
// Process runs until a stop is requested; it then reads nothing new but handles every line the
// follower had already read (its sends do not give up on the stop), ends the follower's tasks
// and returns no error once none of them can send anything more. The follower belongs to this
// object (with state-dir, its checkpoint keeper runs on after Process until
// Channels::Published is closed or this object goes); rejected lines go to ErrorChan and never
// stop the source. The lines are handled on the follower's tasks (FollowLines); the records of
// the lines read at once are queued together (RecordSender), before any error line and before
// the follower waits for more lines.

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "processor/follow/tail_files.h"
#include "processor/formats/access_log_parser.h"
#include "processor/processor.h"
#include "processor/record_sender.h"

namespace kiv::processor {

class ApacheLogCapture : public Processor {
 public:
  // logfile: one or more file-name patterns separated by ",".
  explicit ApacheLogCapture(std::string logfile);

  base::Status Process(const config::Config& config, Channels& channels) override;

  const std::string& Logfile() const { return logfile_; }

 private:
  // end: where the line ended in its file. False once a queue was closed.
  bool handleLine(std::string_view line, data::FilePosition end, const config::Config& config,
                  RecordSender& records);

  std::string logfile_;
  std::optional<AccessLogParser> parser_;
  TailFiles tail_;
};

}  // namespace kiv::processor
