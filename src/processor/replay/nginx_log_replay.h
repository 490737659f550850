#pragma once
// NginxLogReplay: replays one stored nginx-format log from its beginning and publishes a
// Request per line, paced like the logged traffic (the first line is due at once, every later
// one after the logged time that separates it from the first), or with a fixed pause before
// each line when `sleep` is longer than 1 ns.
//
// Runs in the caller's thread; opens the file itself and closes it when Process returns. A
// stop request ends the replay after the line in hand, and ends any wait at once.

#include <string>

#include "processor/processor.h"

namespace kiv::processor {

class NginxLogReplay : public Processor {
 public:
  // logFile: the file to replay (`nginx-replay`); logFormat: the nginx log format.
  NginxLogReplay(std::string logFile, std::string logFormat);

  // Returns the error of an invalid format or of opening or reading the file; no error at the
  // end of the file (also when a line longer than 65,535 bytes ends it early) or on a stop.
  base::Status Process(const config::Config& config, Channels& channels) override;

  const std::string& LogFile() const { return logFile_; }
  const std::string& LogFormat() const { return logFormat_; }

 private:
  std::string logFile_;
  std::string logFormat_;
};

}  // namespace kiv::processor
