#pragma once
// SyslogMessage: one syslog message as the syslog server hands it to the receiver, its header
// taken apart. Messages are values: the server fills one per frame or datagram and moves it,
// inside a batch, through the receiver's hand-over queue; the receiver owns what it takes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"

namespace kiv::processor {

struct SyslogMessage;
// The messages of one read (or the datagrams waiting at once), handed over together.
using SyslogBatch = std::vector<SyslogMessage>;
// The hand-over queue from the syslog server to the receiver.
using SyslogDelivery = base::Channel<SyslogBatch>;

// The header layout a message was read with.
enum class SyslogFormat {
  kRfc3164,  // BSD syslog: "<PRI>Mmm dd hh:mm:ss HOST TAG: CONTENT"
  kRfc5424,  // "<PRI>VERSION TIMESTAMP HOSTNAME APP-NAME PROCID MSGID STRUCTURED-DATA MSG"
};

struct SyslogMessage {
  SyslogFormat format = SyslogFormat::kRfc3164;
  // False when the header (or the structured data) does not parse: message is then empty.
  bool headerValid = false;
  int priority = -1;  // -1 when the message carries none
  int version = 0;    // RFC 5424 only
  // The header's TIMESTAMP in nanoseconds since the Unix epoch; nullopt for "-", a header
  // without a time, or a header that does not parse.
  std::optional<std::int64_t> timestamp;
  std::string hostname;
  std::string appName;  // RFC 5424 APP-NAME, or the RFC 3164 TAG
  std::string procId;
  std::string msgId;
  std::string structuredData;
  // RFC 5424: MSG, everything after the structured data and the one space after it (a
  // byte-order mark is kept). RFC 3164: the CONTENT after the tag.
  std::string message;
  std::string client;         // the sender's address, "ip:port"
  std::int64_t received = 0;  // when the server read it, nanoseconds since the Unix epoch

  int Facility() const { return priority < 0 ? -1 : priority / 8; }
  int Severity() const { return priority < 0 ? -1 : priority % 8; }
};

}  // namespace kiv::processor
