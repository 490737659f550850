/*
 * Passes on one finished record without collecting others, its optional trace line first; when the
 * trace line cannot be sent, the record is not sent either.
 */
#include "processor/send_request.h"

#include <fmt/format.h>

namespace kiv::processor {

std::string TraceLine(std::string_view source, std::string_view url) {
  return fmt::format("[{}] {}\n", source, url);
}

bool SendRequest(data::Request&& request, bool trace, Channels& channels,
                 const std::stop_token& stop) {
  if (trace && !channels.InfoChan.Send(TraceLine(request.Source, request.Url), stop)) {
    return false;
  }
  data::RecordBatch batch = channels.Batches->Take();
  batch.Records().Append(request);
  return channels.ReqChan.Send(std::move(batch), stop);
}

}  // namespace kiv::processor
