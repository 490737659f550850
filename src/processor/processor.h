#pragma once
// Processor: the interface of a source. Process runs on the caller's thread until the source
// is exhausted, fails, or a stop is requested through Channels::Stop; it sends records into
// ReqChan, problems it can live with into ErrorChan and progress lines into InfoChan. Once it
// has returned, neither the source nor any task it started sends on the Channels again.
// A returned error ends the source; the application logs it and stops normally.

#include "base/error.h"
#include "config/config.h"
#include "processor/channels.h"

namespace kiv::processor {

class Processor {
 public:
  virtual ~Processor() = default;
  virtual base::Status Process(const config::Config& config, Channels& channels) = 0;
};

}  // namespace kiv::processor
