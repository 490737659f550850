#pragma once
// RecordWorkers: the fixed pool of workers that turn batches of captured packets into records.
// Each batch goes to one worker as it is; its records are queued together once the batch is
// done, so the publisher finds them waiting and takes them in one go instead of being woken for
// every record. Finish (or destruction) completes every batch already submitted, after which
// nothing of the pool sends on the Channels.

#include "config/config.h"
#include "ip/ip.h"
#include "processor/capture/packet_batch.h"
#include "processor/capture/worker_pool.h"
#include "processor/channels.h"

namespace kiv::processor {

class RecordWorkers {
 public:
  // config, channels and ipPriv must outlive the pool.
  RecordWorkers(const config::Config& config, Channels& channels, const ip::IP& ipPriv);

  // Hands batch to a worker; waits while every worker is busy and the work queue is full.
  void Submit(PacketBatch&& batch) { pool_.Submit(std::move(batch)); }
  void Finish() { pool_.Finish(); }

 private:
  void work(PacketBatch&& batch);

  const config::Config& config_;
  Channels& channels_;
  const ip::IP& ipPriv_;
  WorkerPool<PacketBatch> pool_;  // last member: its workers use everything above
};

}  // namespace kiv::processor
