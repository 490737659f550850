#include "processor/capture/live_capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/sleep.h"
#include "processor/capture/process_packet.h"
#include "processor/capture/worker_pool.h"

namespace kiv::processor {
namespace {

using Clock = std::chrono::steady_clock;

// Batches between the dispatching loop and the workers; the packet queue is the real buffer.
constexpr std::size_t kWorkQueueCapacity = 8;

// One worker per core: the work is short and the sends it blocks on (the hand-over of an error
// or a trace line, a full request queue) are paced by the application's single consumers, which
// more workers would not speed up. Load is absorbed by the queues, never by new threads.
std::size_t workerCount() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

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

const std::string& LiveCapture::origin(const config::Config& config) const {
  return replay_ ? config.PcapReplay : config.Interface;
}

void LiveCapture::closeCapture() {
  if (packetChan_) packetChan_->Stop();
  handle_.reset();
}

base::Status LiveCapture::setup(const config::Config& config, Channels& channels) {
  if (!config.Quiet) {
    channels.InfoChan.Send(
        fmt::format("reading incoming HTTP requests on {} {}\n", origin(config), config.Filter));
  }
  closeCapture();
  auto opened = replay_ ? PcapHandle::OpenOffline(config.PcapReplay)
                        : PcapHandle::OpenLive(config.Interface, config.SnapshotLen,
                                               config.Promiscuous, config.CaptureBufferSize);
  if (!opened) return std::unexpected(opened.error());
  handle_ = std::move(*opened);
  if (auto st = handle_->SetFilter(config.Filter); !st) return st;
  // Drops are reported on the reader's task; the reader ends before Process returns.
  auto reportDrops = [&channels, device = config.Interface](const PacketReader::Drops& drops) {
    channels.ErrorChan.Send(base::Error(DropsMessage(device, drops)));
  };
  auto reader = std::make_unique<PacketReader>(handle_->Get(), handle_->LinkType(), handle_->Live(),
                                               std::move(reportDrops));
  std::unique_ptr<PacketReader> old;
  {
    std::lock_guard lock(streamMu_);
    old = std::exchange(packetChan_, std::move(reader));
    // A stop that came while the capture was re-opened found the old reader.
    if (channels.Stop.stop_requested()) packetChan_->FinishReading();
  }
  return {};
}

base::Status LiveCapture::Process(const config::Config& config, Channels& channels) {
  const std::stop_token stop = channels.Stop.get_token();
  // Each batch of the packet stream goes to one worker as it is. Its records are queued
  // together once the batch is done: the publisher then finds them waiting and takes them in
  // one go, instead of being woken for every record.
  WorkerPool<PacketBatch> pool(workerCount(), kWorkQueueCapacity, [&](PacketBatch&& batch) {
    std::vector<data::Request> records;
    records.reserve(batch.Packets.size());
    for (const Packet& packet : batch.Packets) {
      auto request = buildRequest(packet, config, ipPriv_);
      if (request) {
        records.push_back(std::move(*request));
      } else {
        channels.ErrorChan.Send(std::move(request.error()));
      }
    }
    for (data::Request& request : records) queueRequest(std::move(request), channels, config);
  });
  // A stop ends the reading, not the dispatching: the reader hands over what it has read and
  // closes its queue, and every packet in the queue still goes to the workers.
  const std::stop_callback onStop(stop, [this] {
    std::lock_guard lock(streamMu_);
    if (packetChan_) packetChan_->FinishReading();
  });

  // A capture file is read once; re-opening it would replay it again.
  const Clock::duration period =
      std::chrono::duration_cast<Clock::duration>(config.ResetLiveCaptureAfter);
  const bool resets = !replay_ && period > Clock::duration::zero();
  Clock::time_point nextTick = Clock::now() + (resets ? period : Clock::duration::zero());

  base::Status result;
  for (;;) {
    const bool stopping = stop.stop_requested();
    if (resets && !stopping && Clock::now() >= nextTick) {
      // A failed reset leaves an ended stream; the next tick tries again.
      (void)setup(config, channels);
      advanceTick(nextTick, period);
      continue;
    }
    PacketReader* stream = packetChan_.get();
    std::optional<PacketBatch> batch;
    base::RecvStatus got = base::RecvStatus::kClosed;
    if (stream != nullptr) {
      if (resets && !stopping) {
        got = stream->Packets().ReceiveUntil(nextTick, batch);
      } else {
        batch = stream->Packets().Receive();
        got = batch ? base::RecvStatus::kValue : base::RecvStatus::kClosed;
      }
    }
    if (got == base::RecvStatus::kValue) {
      pool.Submit(std::move(*batch));
      continue;
    }
    if (got == base::RecvStatus::kTimeout) continue;  // the tick is handled above

    // The stream has ended and is drained; its end is never taken for a packet.
    if (stop.stop_requested()) break;
    const PacketReader::Ending ending =
        stream != nullptr ? stream->Ended() : PacketReader::Ending{PacketReader::End::kStopped, ""};
    if (ending.how == PacketReader::End::kEndOfFile) break;
    if (resets) {
      if (!base::SleepUntil(nextTick, stop)) break;
      continue;
    }
    result =
        base::Fail(ending.error.empty() ? fmt::format("packet capture on {} ended", origin(config))
                                        : fmt::format("packet capture on {} ended: {}",
                                                      origin(config), ending.error));
    break;
  }
  pool.Finish();
  closeCapture();
  return result;
}

std::expected<std::unique_ptr<Processor>, base::Error> NewLiveCapture(const config::Config& config,
                                                                      Channels& channels) {
  std::unique_ptr<LiveCapture> capture(new LiveCapture(ip::NewIP(), !config.PcapReplay.empty()));
  if (auto st = capture->setup(config, channels); !st) return std::unexpected(st.error());
  return capture;
}

}  // namespace kiv::processor
