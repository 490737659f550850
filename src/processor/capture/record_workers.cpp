#include "processor/capture/record_workers.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "processor/capture/process_packet.h"
#include "processor/send_request.h"

namespace kiv::processor {
namespace {

// Batches between the dispatching loop and the workers; the packet queue is the real buffer.
constexpr std::size_t kWorkQueueCapacity = 2;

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
  // One record is filled in for every packet and encoded at once; its texts keep their room
  // from one packet to the next. Entries and trace lines end the run of records before them.
  std::vector<Output> outputs;
  data::Request record;
  data::RecordBatch run;
  const auto endRun = [&] {
    if (run.Count() > 0) outputs.emplace_back(std::move(run));
    run = {};
  };
  for (const Packet& packet : job.batch.Packets) {
    // A packet that surely is no request is parsed only when its entry will be written; the
    // others are admitted once their parse has failed.
    const bool surelyRejected = CannotBeRequest(packet, config_);
    if (surelyRejected && !channels_.Rejects.Admit()) continue;
    record.Reset();
    if (auto st = fillRequest(packet, config_, ipPriv_, record); !st) {
      if (surelyRejected || channels_.Rejects.Admit()) {
        endRun();
        outputs.emplace_back(std::move(st.error()));
      }
      continue;
    }
    if (config_.Trace) {
      endRun();
      outputs.emplace_back(TraceLine(record.Source, record.Url));
    }
    const std::size_t bound = record.MarshalBound();
    if (run && !run.Fits(bound)) endRun();
    if (!run) run = channels_.Batches->Take();
    run.Records().Append(record, bound);
  }
  endRun();
  waitForTurn(job.turn);
  handOver(outputs);
  endTurn();
}

void RecordWorkers::handOver(std::vector<Output>& outputs) {
  for (Output& out : outputs) {
    if (auto* batch = std::get_if<data::RecordBatch>(&out)) {
      channels_.ReqChan.Send(std::move(*batch));
    } else if (auto* error = std::get_if<base::Error>(&out)) {
      channels_.ErrorChan.Send(std::move(*error));
    } else {
      channels_.InfoChan.Send(std::move(std::get<std::string>(out)));
    }
  }
}

}  // namespace kiv::processor
