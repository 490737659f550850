#include "processor/capture/record_workers.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "processor/capture/process_packet.h"
#include "processor/record_sender.h"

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
      pool_(workerCount(), kWorkQueueCapacity, [this](Turn&& job) { work(std::move(job)); }) {}

void RecordWorkers::waitForTurn(std::uint64_t turn) {
  std::unique_lock lock(turnMu_);
  turnCv_.wait(lock, [&] { return nextTurn_ == turn; });
}

void RecordWorkers::endTurn() {
  {
    std::lock_guard lock(turnMu_);
    ++nextTurn_;
  }
  turnCv_.notify_all();
}

void RecordWorkers::work(Turn&& job) {
  // What the batch yields, in packet order: a record, or the error of a packet that yields
  // none and whose entry is to be written.
  std::vector<std::expected<data::Request, base::Error>> results;
  results.reserve(job.batch.Packets.size());
  for (const Packet& packet : job.batch.Packets) {
    // A packet that surely is no request is parsed only when its entry will be written; the
    // others are admitted once their parse has failed.
    const bool surelyRejected = CannotBeRequest(packet, config_);
    if (surelyRejected && !channels_.Rejects.Admit()) continue;
    auto request = buildRequest(packet, config_, ipPriv_);
    if (!request && !surelyRejected && !channels_.Rejects.Admit()) continue;
    results.push_back(std::move(request));
  }

  waitForTurn(job.turn);
  // The batch's records go in one hand-over; room for them alone is reserved.
  RecordSender records(channels_, config_.Trace, {}, std::max<std::size_t>(results.size(), 1));
  for (auto& result : results) {
    if (!result) {
      records.Error(std::move(result.error()));
      continue;
    }
    records.Add() = std::move(*result);
    records.Send();
  }
  records.Flush();
  endTurn();
}

}  // namespace kiv::processor
