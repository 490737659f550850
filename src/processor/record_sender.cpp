#include "processor/record_sender.h"

#include <algorithm>
#include <utility>

#include "processor/send_request.h"

namespace kiv::processor {

RecordSender::RecordSender(Channels& channels, bool trace, std::stop_token stop, std::size_t batch)
    : channels_(channels),
      trace_(trace),
      stop_(std::move(stop)),
      // A traced record is queued right after its line, so it never waits in a batch.
      size_(trace ? 1 : std::max<std::size_t>(batch, 1)) {}

bool RecordSender::Send() {
  if (trace_ && !channels_.InfoChan.Send(TraceLine(record_.Source, record_.Url), stop_)) {
    return false;
  }
  const std::size_t bound = record_.MarshalBound();
  if (batch_ && !batch_.Fits(bound) && !Flush()) return false;
  if (!batch_) batch_ = channels_.Batches->Take();
  batch_.Records().Append(record_, bound);
  return batch_.Count() < size_ || Flush();
}

bool RecordSender::Flush() {
  if (batch_.Count() == 0) return true;
  // Whether sent or not, the batch is gone from here: a failed send does not come again.
  data::RecordBatch full = std::move(batch_);
  return channels_.ReqChan.Send(std::move(full), stop_);
}

bool RecordSender::Error(base::Error error) {
  return Flush() && channels_.ErrorChan.Send(std::move(error), stop_);
}

bool RecordSender::Reject(base::Error error) {
  return !channels_.Rejects.Admit() || Error(std::move(error));
}

bool RecordSender::Info(std::string line) {
  return Flush() && channels_.InfoChan.Send(std::move(line), stop_);
}

}  // namespace kiv::processor
