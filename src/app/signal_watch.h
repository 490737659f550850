#pragma once
// SignalWatch: turns SIGINT and SIGTERM into a clean stop. The signals are blocked in every
// thread (BlockStopSignals runs first thing in main, before any thread exists) and taken by
// one watching thread: the first asks the application to stop, a second one ends the process
// at once with status 1 for an operator who does not want to wait.

#include <functional>
#include <thread>

#include "app/logger.h"

namespace kiv::app {

class SignalWatch {
 public:
  static void BlockStopSignals();

  // onStop runs on the watching thread at the first signal; log must outlive the watch.
  SignalWatch(Logger& log, std::function<void()> onStop);
  ~SignalWatch();

 private:
  void watch(std::stop_token stop);

  Logger& log_;
  std::function<void()> onStop_;
  std::jthread thread_;
};

}  // namespace kiv::app
