#pragma once
// NginxLogCapture: follows live nginx-format logs (file-name patterns of `nginx-log`, through
// TailFiles) and publishes a Request per new line, stamped with the line's logged time and
// carrying where the line ended in its file (Position).
//
// Process runs until a stop is requested: it then reads nothing new but handles every line the
// follower had already read, stops the follower's tasks, and returns once none of them can
// send anything more. The follower belongs to this object (with state-dir,
// its checkpoint keeper runs on after Process until Channels::Published is closed or this
// object goes).

#include <string>

#include "processor/follow/tail_files.h"
#include "processor/processor.h"

namespace kiv::processor {

class NginxLogCapture : public Processor {
 public:
  // logFile: one or more file-name patterns separated by ","; logFormat: the nginx log format.
  NginxLogCapture(std::string logFile, std::string logFormat);

  // Returns the error of a format that gives no valid pattern before following anything;
  // otherwise runs until channels.Stop is requested and returns no error.
  base::Status Process(const config::Config& config, Channels& channels) override;

  const std::string& LogFile() const { return logFile_; }
  const std::string& LogFormat() const { return logFormat_; }

 private:
  std::string logFile_;
  std::string logFormat_;
  TailFiles tail_;
};

}  // namespace kiv::processor
