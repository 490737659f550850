#pragma once
// RecordSender: how a source that makes its records one after another hands them over. The
// records go to ReqChan in batches (base::BatchSender, up to kBatch at once), and the source's
// trace, error and information lines are kept in order with them: every record made before
// such a line is queued before the line is sent. The source calls Flush before it waits for
// anything else (more input, a pause), so that no record waits for a later one.
//
// With tracing on, each record is preceded by its trace line "[<Source>] <Url>\n" and goes out
// at once after it. Sends give up on stop (a default token: never) or a closed queue; a record
// then is not queued. The Channels must outlive the sender; used by one thread.

#include <cstddef>
#include <stop_token>
#include <string>

#include "base/batch_sender.h"
#include "base/error.h"
#include "data/request.h"
#include "processor/channels.h"

namespace kiv::processor {

class RecordSender {
 public:
  // ReqChan's capacity: what a source makes of one burst of input (a followed log's lines since
  // the last look) reaches the publisher in one hand-over, which wakes it once.
  static constexpr std::size_t kBatch = 512;

  // batch: the most records gathered before they are queued (1: each at once).
  RecordSender(Channels& channels, bool trace, std::stop_token stop = {},
               std::size_t batch = kBatch);

  // The next record, new and empty, built in place: to be filled in and then handed to Send.
  data::Request& Add() { return records_.Add(); }

  // Hands over the record filled in since Add (after its trace line, when tracing); false
  // when a send gave up.
  bool Send();

  // Queues the records gathered so far; false when a send gave up.
  bool Flush() { return records_.Flush(stop_); }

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
  base::BatchSender<data::Request> records_;
};

}  // namespace kiv::processor
