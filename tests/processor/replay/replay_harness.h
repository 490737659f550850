#pragma once
// Runs a replay source in the test's thread while three threads drain its queues, as the
// application does, and keeps what arrived and when.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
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
  {
    std::jthread requests([&] {
      while (auto r = channels.ReqChan.Receive()) {
        out.arrivals.push_back(std::chrono::steady_clock::now());
        out.records.push_back(std::move(*r));
      }
    });
    std::jthread errors([&] {
      while (auto e = channels.ErrorChan.Receive()) out.errors.push_back(e->text);
    });
    std::jthread infos([&] {
      while (auto i = channels.InfoChan.Receive()) out.infos.push_back(std::move(*i));
    });
    out.status = source.Process(config, channels);
    channels.Close();
  }
  return out;
}

}  // namespace kiv::processor
