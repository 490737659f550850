#include "processor/record_sender.h"

#include <utility>

#include "processor/send_request.h"

namespace kiv::processor {

RecordSender::RecordSender(Channels& channels, bool trace, std::stop_token stop, std::size_t batch)
    : channels_(channels),
      trace_(trace),
      stop_(std::move(stop)),
      // A traced record is queued right after its line, so it never waits in a batch.
      records_(channels.ReqChan, trace ? 1 : batch) {}

bool RecordSender::Send() {
  if (trace_) {
    // The batch holds this record alone: the ones before it went out after their own lines.
    const data::Request& r = records_.Last();
    if (!channels_.InfoChan.Send(TraceLine(r.Source, r.Url), stop_)) {
      records_.DropLast();
      return false;
    }
  }
  return records_.SendIfFull(stop_);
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
