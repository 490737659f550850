#pragma once
// SyslogMessage: one syslog message as the syslog server reads it, its header taken apart.
//
// The texts are views into the bytes the message was parsed from (the server's read buffer,
// a datagram, a test's string): a message is valid only while those bytes are, and whoever
// keeps one longer copies what it needs. The server parses every message of a read into
// views and hands them to its SyslogSink without copying a byte.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::processor {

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
  std::string_view hostname;
  std::string_view appName;  // RFC 5424 APP-NAME, or the RFC 3164 TAG
  std::string_view procId;
  std::string_view msgId;
  std::string_view structuredData;
  // RFC 5424: MSG, everything after the structured data and the one space after it (a
  // byte-order mark is kept). RFC 3164: the CONTENT after the tag.
  std::string_view message;
  std::string_view client;    // the sender's address, "ip:port"
  std::int64_t received = 0;  // when the server read it, nanoseconds since the Unix epoch

  int Facility() const { return priority < 0 ? -1 : priority / 8; }
  int Severity() const { return priority < 0 ? -1 : priority % 8; }
};

}  // namespace kiv::processor
