#include "processor/send_request.h"

#include <fmt/format.h>

namespace kiv::processor {

bool SendRequest(data::Request&& request, bool trace, Channels& channels,
                 const std::stop_token& stop) {
  if (trace &&
      !channels.InfoChan.Send(fmt::format("[{}] {}\n", request.Source, request.Url), stop)) {
    return false;
  }
  return channels.ReqChan.Send(std::move(request), stop);
}

}  // namespace kiv::processor
