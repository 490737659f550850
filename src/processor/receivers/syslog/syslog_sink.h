#pragma once
// SyslogSink: where the syslog server puts the messages it reads.
//
// Take runs on the server's own threads, the TCP thread (every connection) and the datagram
// thread, possibly at the same time, with the messages of one read (or of the datagrams
// waiting at once) in the order they came. The messages are views into the server's buffers,
// valid during the call only. While Take runs, the thread that called it reads nothing more:
// a sink that waits holds those senders up, which is how a full record queue slows TCP
// senders down without dropping anything.

#include <span>

#include "processor/receivers/syslog/syslog_message.h"

namespace kiv::processor {

class SyslogSink {
 public:
  virtual ~SyslogSink() = default;
  // False once the sink takes nothing any more: the connection that brought the messages ends.
  virtual bool Take(std::span<const SyslogMessage> messages) = 0;
};

}  // namespace kiv::processor
