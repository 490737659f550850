#include "app/app.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "app/fabricate_processor.h"
#include "base/metrics.h"
#include "base/sleep.h"

namespace kiv::app {
namespace {

// Everything published before the stop must reach the server; a server that does not answer
// within this time gets no more waiting.
constexpr std::chrono::seconds kFlushTimeout{10};

// Records the publisher lets gather, and the longest a record waits for others to join it.
constexpr std::size_t kPublishBatch = 64;
constexpr std::chrono::milliseconds kPublishLinger{1};

}  // namespace

App::App(const config::Config& config)
    : config_(config),
      log_(stdout, isatty(STDOUT_FILENO) == 1, config.Trace ? Level::kDebug : Level::kInfo),
      nats_(
          config, log_,
          [this](const base::Error& e) {
            base::Metrics::Get().PublishErrors.Add();
            channels_.ErrorChan.Send(e);
          },
          [this](std::uint64_t n) { IncrementCount(n); }, SourceCanWait(config)) {}

App::~App() = default;

void App::IncrementCount(std::uint64_t n) {
  std::lock_guard lock(countMutex_);
  count_ += n;
}

std::uint64_t App::ResetCount() {
  std::lock_guard lock(countMutex_);
  const std::uint64_t n = count_;
  count_ = 0;
  return n;
}

void App::Run() {
  if (auto st = nats_.connectToNATS(); !st) {
    log_.Fatal(base::Error(
        fmt::format("Connecting to NATS ({}) failed: {}", config_.NatsURL, st.error().text)));
  }
  if (auto st = nats_.CheckJetStream(); !st) log_.Fatal(st.error());
  if (!config_.MetricsListen.empty()) startMetrics();
  watchdog_ = std::jthread([this](std::stop_token s) { nats_.natsWatchdog(s); });
  reconnector_ = std::jthread([this](std::stop_token s) { nats_.reconnectToNATS(s); });
  if (!config_.Quiet) rate_ = std::jthread([this](std::stop_token s) { rateTask(s); });
  if (!config_.StateDir.empty()) {
    published_ = std::jthread([this](std::stop_token s) { publishedTask(s); });
  }
  publisher_ = std::jthread([this] { publisherTask(); });
  infoLogger_ = std::jthread([this] { logTask(channels_.InfoChan); });
  errorLogger_ = std::jthread([this] { errorTask(); });

  auto source = fabricateProcessor(config_, channels_);
  if (!source) log_.Fatal(source.error());
  if (!*source) log_.Fatal(base::Error(kNoSourceMessage));

  if (auto st = (*source)->Process(config_, channels_); !st) {
    base::Metrics::Get().SourceFailures.Add();
    log_.Error(st.error());
  }
  shutdown();
}

void App::shutdown() {
  // The source has returned: nothing more arrives. Publish what is queued, then make sure it
  // has reached the server before the process ends.
  channels_.ReqChan.Close();
  // Nothing waits for the records still queued: they go to JetStream past its bound.
  nats_.StopWaiting();
  publisher_.join();
  if (published_.joinable()) {
    published_.request_stop();
    published_.join();
  }
  // The periodic reconnection must not replace the connection under the last flush.
  reconnector_.request_stop();
  reconnector_.join();
  if (auto st = nats_.Flush(kFlushTimeout); !st) log_.Error(st.error());
  // The last report tells what that flush made sure of.
  nats_.ReportPublished(channels_.Published, /*flushFirst=*/false);
  channels_.Published.Close();
  if (rate_.joinable()) {
    rate_.request_stop();
    rate_.join();
  }
  channels_.ErrorChan.Close();
  channels_.InfoChan.Close();
  infoLogger_.join();
  errorLogger_.join();
  watchdog_.request_stop();
  nats_.CloseErrors();
  watchdog_.join();
  metrics_.Stop();
}

void App::startMetrics() {
  auto& metrics = base::Metrics::Get();
  metrics.SetGauge("kiv_queue_records", "Records waiting to be published.",
                   [this] { return static_cast<double>(channels_.ReqChan.Size()); });
  metrics.SetGauge(
      "kiv_records_held",
      "Records held for JetStream: sent and not yet acknowledged, or to be sent again.",
      [this] { return static_cast<double>(nats_.Held()); });
  if (auto st = metrics_.Start(config_.MetricsListen, config::kVersion); !st) {
    log_.Fatal(st.error());
  }
}

void App::rateTask(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(1);
    if (!base::SleepUntil(next, stop)) return;
    const std::uint64_t n = ResetCount();
    if (!channels_.InfoChan.Send(fmt::format("{} requests per second", n), stop)) return;
  }
}

void App::publishedTask(std::stop_token stop) {
  // A second after the last report, however long its flush waited for the server.
  while (base::SleepFor(std::chrono::seconds(1), stop)) {
    nats_.ReportPublished(channels_.Published, /*flushFirst=*/true);
  }
}

// The tasks below take everything waiting in their queue at once: a busy queue costs one wake-up
// (and, for the loggers, one write) per batch instead of one per item.

void App::publisherTask() {
  // A source slower than the publisher (a followed log, live traffic) would otherwise wake it
  // for every record; lingering a moment after the first one lets a few gather. A busy source
  // fills a batch at once and is not slowed down.
  // A batch goes back to its source's pool as soon as its records are handed to the client.
  std::vector<data::RecordBatch> batches;
  while (channels_.ReqChan.ReceiveAll(batches, kPublishBatch, kPublishLinger)) {
    for (const data::RecordBatch& batch : batches) nats_.PublishRecords(batch.Records());
    batches.clear();
  }
}

void App::logTask(base::Channel<std::string>& queue) {
  std::vector<std::string> lines;
  while (queue.ReceiveBatch(lines)) {
    log_.LogAll(Level::kInfo, lines);
    lines.clear();
  }
}

void App::errorTask() {
  // Publish errors come this way too; the metrics page tells them apart by their own count.
  // Once a second, the summary of the rejects that were only counted follows.
  using Clock = processor::RejectLog::Clock;
  std::vector<base::Error> errors;
  auto nextSummary = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    std::optional<base::Error> error;
    const base::RecvStatus got = channels_.ErrorChan.ReceiveUntil(nextSummary, error);
    if (got == base::RecvStatus::kValue) {
      errors.push_back(std::move(*error));
      while (auto more = channels_.ErrorChan.TryReceive()) errors.push_back(std::move(*more));
      base::Metrics::Get().SourceErrors.Add(errors.size());
      log_.LogAll(Level::kError, errors);
      errors.clear();
    }
    const bool closed = got == base::RecvStatus::kClosed;
    if (closed || Clock::now() >= nextSummary) {
      // The source has returned once the queue is closed: its last second is over.
      if (auto summary =
              channels_.Rejects.TakeSummary(closed ? Clock::time_point::max() : Clock::now())) {
        log_.Error(base::Error(std::move(*summary)));
      }
      nextSummary = Clock::now() + std::chrono::seconds(1);
    }
    if (closed) return;
  }
}

}  // namespace kiv::app
