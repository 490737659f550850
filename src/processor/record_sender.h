#pragma once
// RecordSender: how a source that makes its records one after another hands them over. The
// source fills one record at a time (Add, then Send); Send encodes it, on the source's thread,
// into a batch of encoded records (data::RecordBatch, taken from Channels::Batches), and full
// batches go to ReqChan: up to `batch` records, or fewer when the next record's encoding would
// take the batch past its bytes. The record filled in is reused for the next one, so a source
// in its steady state allocates nothing per record. The source's trace, error and information
// lines are kept in order with the records: every record made before such a line is queued
// before the line is sent. The source calls Flush before it waits for anything else (more
// input, a pause), so that no record waits for a later one.
//
// With tracing on, each record is preceded by its trace line "[<Source>] <Url>\n" and goes out
// at once after it. Sends give up on stop (a default token: never) or a closed queue; a record
// then is not queued. The Channels must outlive the sender; used by one thread.

#include <cstddef>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "data/record_batch.h"
#include "data/request.h"
#include "processor/channels.h"

namespace kiv::processor {

class RecordSender {
 public:
  // Half of ReqChan's capacity: a burst of input (a followed log's lines since the last look)
  // reaches the publisher in few hand-overs, each of which wakes it once, and the source fills
  // the next batch while the publisher sends the one before, instead of waiting for the queue
  // to empty.
  static constexpr std::size_t kBatch = 256;

  // batch: the most records gathered before they are queued (1: each at once).
  RecordSender(Channels& channels, bool trace, std::stop_token stop = {},
               std::size_t batch = kBatch);

  // The record to fill in, emptied, and then to be handed to Send. Its texts keep their room
  // from the record before.
  data::Request& Add() {
    record_.Reset();
    return record_;
  }

  // Hands over the record filled in since Add (after its trace line, when tracing); false
  // when a send gave up.
  bool Send();

  // Queues the records gathered so far; false when a send gave up.
  bool Flush();

  // Queues the records gathered so far, then sends the error or information line; false when
  // a send gave up.
  bool Error(base::Error error);
  // The same for an error about one rejected input, which may only be counted (RejectLog).
  bool Reject(base::Error error);
  bool Info(std::string line);

 private:
  Channels& channels_;
  bool trace_;
  std::stop_token stop_;
  std::size_t size_;
  data::Request record_;
  data::RecordBatch batch_;  // taken from the pool when the first record of a batch comes
};

}  // namespace kiv::processor
