#pragma once
// App: connects the one configured source to the NATS publisher. It owns the logger, the
// Channels between source and application, the request count and the tasks that drain the
// queues: publisher, information and error loggers, the per-second rate line, the NATS
// watchdog and the periodic reconnection, and (with state-dir) the per-second report of how far
// each followed file is published. Run chooses the source and runs its Process on the
// calling thread; when it returns, every queued record is published and flushed before Run
// returns. The Config is shared read-only.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "app/logger.h"
#include "app/metrics_server.h"
#include "app/nats_publisher.h"
#include "config/config.h"
#include "processor/channels.h"

namespace kiv::app {

class App {
 public:
  explicit App(const config::Config& config);
  ~App();

  // The whole life of the process after start-up. Ends the process (status 1) on the fatal
  // failures; returns when the source has finished and every queued record was handled.
  void Run();

  // Asks the source to stop taking input (SIGINT/SIGTERM); Run then stops as after a replay.
  void RequestStop() { channels_.Stop.request_stop(); }

  void IncrementCount(std::uint64_t n);
  std::uint64_t ResetCount();

  Logger& Log() { return log_; }

 private:
  void rateTask(std::stop_token stop);
  void publishedTask(std::stop_token stop);
  void publisherTask();
  void logTask(base::Channel<std::string>& queue);
  void errorTask();
  void shutdown();
  // Serves the metrics page at MetricsListen; a bad address ends the process.
  void startMetrics();

  const config::Config& config_;
  Logger log_;
  processor::Channels channels_;
  std::mutex countMutex_;  // guards count_
  std::uint64_t count_ = 0;
  NatsPublisher nats_;
  MetricsServer metrics_;

  std::jthread watchdog_, reconnector_, rate_, published_, publisher_, infoLogger_, errorLogger_;
};

}  // namespace kiv::app
