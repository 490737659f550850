#include "processor/capture/record_workers.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "processor/capture/process_packet.h"

namespace kiv::processor {
namespace {

// Batches between the dispatching loop and the workers; the packet queue is the real buffer.
constexpr std::size_t kWorkQueueCapacity = 8;

// One worker per core: the work is short and the sends it blocks on (the hand-over of an error
// or a trace line, a full request queue) are paced by the application's single consumers, which
// more workers would not speed up. Load is absorbed by the queues, never by new threads.
std::size_t workerCount() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

}  // namespace

RecordWorkers::RecordWorkers(const config::Config& config, Channels& channels, const ip::IP& ipPriv)
    : config_(config),
      channels_(channels),
      ipPriv_(ipPriv),
      pool_(workerCount(), kWorkQueueCapacity, [this](PacketBatch&& b) { work(std::move(b)); }) {}

void RecordWorkers::work(PacketBatch&& batch) {
  std::vector<data::Request> records;
  records.reserve(batch.Packets.size());
  for (const Packet& packet : batch.Packets) {
    auto request = buildRequest(packet, config_, ipPriv_);
    if (request) {
      records.push_back(std::move(*request));
    } else {
      channels_.ErrorChan.Send(std::move(request.error()));
    }
  }
  for (data::Request& request : records) queueRequest(std::move(request), channels_, config_);
}

}  // namespace kiv::processor
