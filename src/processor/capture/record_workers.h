#pragma once
// RecordWorkers: the fixed pool of workers that turn batches of captured packets into records.
// Each batch goes to one worker as it is. Workers parse their batches side by side but hand
// over their results in the order the batches were submitted, so records, and the entries
// about packets that yield none, leave in the order of capture: the requests of one connection
// stay in order. A worker encodes its batch's records as it makes them; they are queued
// together once the batch is done, so the publisher finds them waiting and takes them in one go.
// Finish (or destruction) completes every batch already submitted, after which nothing of the pool
// sends on the Channels.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/worker_pool.h"
#include "config/config.h"
#include "data/record_batch.h"
#include "ip/ip.h"
#include "processor/capture/packet_batch.h"
#include "processor/channels.h"

namespace kiv::processor {

class RecordWorkers {
 public:
  // config, channels and ipPriv must outlive the pool.
  RecordWorkers(const config::Config& config, Channels& channels, const ip::IP& ipPriv);

  // Hands batch to a worker; waits while every worker is busy and the work queue is full.
  // Called from one thread: the order of the calls is the order of the hand-overs.
  void Submit(PacketBatch&& batch) { pool_.Submit({std::move(batch), submitted_++}); }
  void Finish() { pool_.Finish(); }

 private:
  struct Turn {
    PacketBatch batch;
    std::uint64_t turn;  // the batch's place in the order of hand-over
  };
  // What a batch of packets yields, in order: runs of encoded records, the entries about
  // packets that yield none, and (when tracing) each record's trace line before it.
  using Output = std::variant<data::RecordBatch, base::Error, std::string>;

  void work(Turn&& job);
  // Queues what the batch yielded, in its order.
  void handOver(std::vector<Output>& outputs);
  // Waits until every batch submitted before turn has been handed over.
  void waitForTurn(std::uint64_t turn);
  void endTurn();

  const config::Config& config_;
  Channels& channels_;
  const ip::IP& ipPriv_;
  std::uint64_t submitted_ = 0;  // used by the submitting thread alone
  std::mutex turnMu_;            // guards nextTurn_
  std::condition_variable turnCv_;
  std::uint64_t nextTurn_ = 0;   // the batch whose results go out next
  base::WorkerPool<Turn> pool_;  // last member: its workers use everything above
};

}  // namespace kiv::processor
