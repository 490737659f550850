#pragma once
// RegexpLogCapture: follows live logs of any line layout (file-name patterns of `regexp-log`,
// through TailFiles) and publishes a Request per new line, carrying where the line ended in
// its file (Position). The operator's pattern (`regexp-log-pattern`, RE2 syntax) cuts a line
// into parts, and the field names (`regexp-log-fields`) name them: name 0 the whole match,
// name i group i; an empty name drops its part. Fixed names fill the record: remote_addr,
// time_local, method, url, protocol, protocol_version, and optionally http_x_forwarded_for, host,
// http_referer, http_user_agent.
//
// The pattern and names are fixed when the source is made. Process runs until a stop is
// requested, then reads nothing new but handles every line the follower had already read,
// stops the follower's tasks and returns once none of them can send anything more. The
// follower belongs to this object (with state-dir, its checkpoint keeper
// runs on after Process until Channels::Published is closed or this object goes).

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "processor/follow/tail_files.h"
#include "processor/formats/regexp_log_entry.h"
#include "processor/processor.h"

namespace re2 {
class RE2;
}

namespace kiv::processor {

class RegexpLogCapture : public Processor {
 public:
  // The source for logFile (patterns separated by ","), pattern and fieldNames (names
  // separated by ",", each trimmed of white space, empty ones kept in place). A pattern that
  // does not compile gives "Failed to compile regexp <pattern>: <reason>".
  static std::expected<std::unique_ptr<RegexpLogCapture>, base::Error> Make(
      std::string logFile, std::string_view pattern, std::string_view fieldNames);
  ~RegexpLogCapture() override;

  // The named parts of line's leftmost match (a group that took no part gives an empty
  // text), or "no matches found in '<line>'", or "too many matches for fieldnames" when there
  // are fewer names than parts.
  std::expected<RegexpLogEntry, base::Error> Parse(std::string_view line) const;

  // Follows the files until channels.Stop is requested; returns no error.
  base::Status Process(const config::Config& config, Channels& channels) override;

  const std::string& LogFile() const { return logFile_; }
  const std::vector<std::string>& FieldNames() const { return fieldNames_; }

 private:
  RegexpLogCapture(std::string logFile, std::unique_ptr<re2::RE2> pattern,
                   std::unique_ptr<re2::RE2> bytePattern, std::vector<std::string> fieldNames);
  // end: where the line ended in its file.
  bool handle(std::string_view line, data::FilePosition end, const config::Config& config,
              Channels& channels, const std::stop_token& stop) const;

  std::string logFile_;
  std::unique_ptr<re2::RE2> pattern_;
  // The same pattern over bytes, for lines that are not valid UTF-8 (null if it does not
  // compile so): such lines would otherwise never match.
  std::unique_ptr<re2::RE2> bytePattern_;
  std::vector<std::string> fieldNames_;
  TailFiles tail_;
};

}  // namespace kiv::processor
