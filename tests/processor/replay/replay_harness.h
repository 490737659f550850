#pragma once
// Runs a replay source in the test's thread while a ChannelsDrain takes from its queues, as
// the application does, and keeps what arrived and when.

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "channels_drain.h"
#include "config/config.h"
#include "data/request.h"
#include "processor/channels.h"
#include "processor/processor.h"

namespace kiv::processor {

struct ReplayOutcome {
  base::Status status;
  std::vector<data::Request> records;
  std::vector<std::chrono::steady_clock::time_point> arrivals;  // one per record
  std::vector<std::string> errors;
  std::vector<std::string> infos;
};

inline ReplayOutcome RunReplay(Processor& source, const config::Config& config) {
  ReplayOutcome out;
  Channels channels;
  kiv::testing::ChannelsDrain drain(channels);
  out.status = source.Process(config, channels);
  drain.Finish();
  out.records = drain.Records();
  out.arrivals = drain.Arrivals();
  out.errors = drain.Errors();
  out.infos = drain.Infos();
  return out;
}

// Sets the local time zone (TZ) while it lives.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

}  // namespace kiv::processor
