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
  // The batch's records are built in place in the vector they are queued from, so that each is
  // moved once on its way to the publisher. The errors of packets that yield none and whose
  // entries are to be written keep their place: the number of records made before them.
  std::vector<data::Request> records;
  records.reserve(job.batch.Packets.size());
  std::vector<std::pair<std::size_t, base::Error>> errors;
  for (const Packet& packet : job.batch.Packets) {
    // A packet that surely is no request is parsed only when its entry will be written; the
    // others are admitted once their parse has failed.
    const bool surelyRejected = CannotBeRequest(packet, config_);
    if (surelyRejected && !channels_.Rejects.Admit()) continue;
    data::Request& record = records.emplace_back();
    if (auto st = fillRequest(packet, config_, ipPriv_, record); !st) {
      records.pop_back();
      if (surelyRejected || channels_.Rejects.Admit()) {
        errors.emplace_back(records.size(), std::move(st.error()));
      }
    }
  }
  waitForTurn(job.turn);
  handOver(records, errors);
  endTurn();
}

void RecordWorkers::handOver(std::vector<data::Request>& records,
                             std::vector<std::pair<std::size_t, base::Error>>& errors) {
  if (errors.empty() && !config_.Trace) {
    channels_.ReqChan.SendBatch(records);
    return;
  }
  // Entries and trace lines go in order with the records, through the sources' common path.
  RecordSender sender(channels_, config_.Trace, {}, std::max<std::size_t>(records.size(), 1));
  std::size_t next = 0;
  const auto sendUpTo = [&](std::size_t end) {
    for (; next < end; ++next) {
      sender.Add() = std::move(records[next]);
      sender.Send();
    }
  };
  for (auto& [before, error] : errors) {
    sendUpTo(before);
    sender.Error(std::move(error));
  }
  sendUpTo(records.size());
  sender.Flush();
}

}  // namespace kiv::processor
