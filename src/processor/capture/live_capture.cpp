#include "processor/capture/live_capture.h"

#include <fmt/format.h>

#include <chrono>

#include "base/sleep.h"
#include "processor/capture/record_workers.h"

namespace kiv::processor {
namespace {

using Clock = std::chrono::steady_clock;

// Moves tick past now, keeping its phase; ticks missed while resetting are dropped.
void advanceTick(Clock::time_point& tick, Clock::duration period) {
  const Clock::time_point now = Clock::now();
  if (tick <= now) tick += ((now - tick) / period + 1) * period;
}

}  // namespace

std::string DropsMessage(const std::string& device, const PacketReader::Drops& drops) {
  return fmt::format("packets dropped on {}: {} by the kernel, {} by the interface, of {} received",
                     device, drops.kernel, drops.interface, drops.received);
}

LiveCapture::~LiveCapture() { closeCapture(); }

void LiveCapture::closeCapture() {
  std::lock_guard lock(streamMu_);
  stream_ = {};
}

void LiveCapture::handOverRead(RecordWorkers& workers) {
  PacketReader* reader = stream_.reader.get();
  if (reader == nullptr) return;
  reader->DrainAndFinish();
  while (auto batch = reader->Packets().Receive()) workers.Submit(std::move(*batch));
}

base::Status LiveCapture::setup(const config::Config& config, Channels& channels) {
  if (!config.Quiet) channels.InfoChan.Send(ReadingMessage(config.Interface, config.Filter));
  closeCapture();
  // Drops are reported on the reader's task; the reader ends before Process returns.
  auto reportDrops = [&channels, device = config.Interface](const PacketReader::Drops& drops) {
    channels.ErrorChan.Send(base::Error(DropsMessage(device, drops)));
  };
  auto stream =
      StartCaptureStream(PcapHandle::OpenLive(config.Interface, config.SnapshotLen,
                                              config.Promiscuous, config.CaptureBufferSize),
                         config.Filter, std::move(reportDrops));
  if (!stream) return std::unexpected(stream.error());
  std::lock_guard lock(streamMu_);
  stream_ = std::move(*stream);
  // A stop that came while the capture was re-opened found no reader.
  if (channels.Stop.stop_requested()) stream_.reader->FinishReading();
  return {};
}

base::Status LiveCapture::Process(const config::Config& config, Channels& channels) {
  const std::stop_token stop = channels.Stop.get_token();
  RecordWorkers workers(config, channels, ipPriv_);
  // A stop ends the reading, not the dispatching: the reader hands over what it has read and
  // closes its queue, and every packet in the queue still goes to the workers.
  const std::stop_callback onStop(stop, [this] {
    std::lock_guard lock(streamMu_);
    if (stream_.reader) stream_.reader->FinishReading();
  });

  const Clock::duration period =
      std::chrono::duration_cast<Clock::duration>(config.ResetLiveCaptureAfter);
  const bool resets = period > Clock::duration::zero();
  Clock::time_point nextTick = Clock::now() + (resets ? period : Clock::duration::zero());

  base::Status result;
  for (;;) {
    const bool stopping = stop.stop_requested();
    if (resets && !stopping && Clock::now() >= nextTick) {
      // A failed reset leaves no stream; the next tick tries again.
      handOverRead(workers);
      (void)setup(config, channels);
      advanceTick(nextTick, period);
      continue;
    }
    // Only this thread replaces the stream, so it may be read here without the lock.
    PacketReader* reader = stream_.reader.get();
    std::optional<PacketBatch> batch;
    base::RecvStatus got = base::RecvStatus::kClosed;
    if (reader != nullptr) {
      if (resets && !stopping) {
        got = reader->Packets().ReceiveUntil(nextTick, batch);
      } else {
        batch = reader->Packets().Receive();
        got = batch ? base::RecvStatus::kValue : base::RecvStatus::kClosed;
      }
    }
    if (got == base::RecvStatus::kValue) {
      workers.Submit(std::move(*batch));
      continue;
    }
    if (got == base::RecvStatus::kTimeout) continue;  // the tick is handled above

    // The stream has ended and is drained; its end is never taken for a packet.
    if (stop.stop_requested()) break;
    if (resets) {
      if (!base::SleepUntil(nextTick, stop)) break;
      continue;
    }
    const PacketReader::Ending ending =
        reader != nullptr ? reader->Ended() : PacketReader::Ending{PacketReader::End::kStopped, ""};
    result = std::unexpected(EndedError(config.Interface, ending));
    break;
  }
  workers.Finish();
  closeCapture();
  return result;
}

std::expected<std::unique_ptr<Processor>, base::Error> NewLiveCapture(const config::Config& config,
                                                                      Channels& channels) {
  std::unique_ptr<LiveCapture> capture(new LiveCapture(ip::NewIP()));
  if (auto st = capture->setup(config, channels); !st) return std::unexpected(st.error());
  return capture;
}

}  // namespace kiv::processor
