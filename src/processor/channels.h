#pragma once
// Channels: the three queues by which a source hands its output to the application, the one
// by which the application answers how far a followed file is published, and the stop request
// by which the application tells a source to take no new input.
//   ReqChan   finished records, encoded, in batches (RecordQueue), at most 512 records; the
//             receiver owns each batch it takes; spent batches go back to Batches, their pool
//   ErrorChan error values, capacity 0: the sender waits until the error logger took it
//   InfoChan  text lines, capacity 0: the sender waits until the information logger took it
//   Published with state-dir: published offsets, to the follower's checkpoint keeper
// A source never logs itself; it sends here. Errors about rejected input go through Reject,
// which bounds how many of them are written (RejectLog).

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "data/record_batch.h"
#include "data/request.h"
#include "processor/record_queue.h"
#include "processor/reject_log.h"

namespace kiv::processor {

struct Channels {
  RecordQueue ReqChan{512};
  // Where the senders take their batches from, and spent batches go back to.
  std::shared_ptr<data::RecordBatchPool> Batches = data::RecordBatchPool::Make();
  base::Channel<base::Error> ErrorChan{0};
  base::Channel<std::string> InfoChan{0};
  // With state-dir: how far the records of each followed file have been published, from the
  // publisher to the source that keeps the checkpoints. A report lists, for every file of which
  // records were published since the start, the offset (FilePosition) just past the last record
  // that is published together with every earlier record of the file (core NATS: handed to the
  // client and flushed; JetStream: acknowledged). Sent at most once a second and once after the
  // last flush at a stop, never waiting for room; closed by the application after that.
  base::Channel<std::vector<data::FilePosition>> Published{4};

  // Requested on SIGINT/SIGTERM. A source that sees it takes no new input, finishes what it
  // has in hand and returns from Process; blocking waits of a source should end on it.
  std::stop_source Stop;

  // The bound on entries about rejected input; the error logger writes its summaries.
  RejectLog Rejects;

  // Reports one rejected input: counts it, and sends error to ErrorChan unless this second's
  // entries are used up. False only when the send gave up (stop, or the queue was closed).
  bool Reject(base::Error error, const std::stop_token& stop = {}) {
    return !Rejects.Admit() || ErrorChan.Send(std::move(error), stop);
  }
};

}  // namespace kiv::processor
