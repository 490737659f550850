#pragma once
// Channels: the three queues by which a source hands its output to the application, and the
// stop request by which the application tells a source to take no new input.
//   ReqChan   finished records, capacity 512; the receiver owns each record it takes
//   ErrorChan error values, capacity 0: the sender waits until the error logger took it
//   InfoChan  text lines, capacity 0: the sender waits until the information logger took it
// A source never logs itself; it sends here.

#include <stop_token>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "data/request.h"

namespace kiv::processor {

struct Channels {
  base::Channel<data::Request> ReqChan{512};
  base::Channel<base::Error> ErrorChan{0};
  base::Channel<std::string> InfoChan{0};

  // Requested on SIGINT/SIGTERM. A source that sees it takes no new input, finishes what it
  // has in hand and returns from Process; blocking waits of a source should end on it.
  std::stop_source Stop;

  // Closes ReqChan, ErrorChan and InfoChan, in that order.
  void Close() {
    ReqChan.Close();
    ErrorChan.Close();
    InfoChan.Close();
  }
};

}  // namespace kiv::processor
