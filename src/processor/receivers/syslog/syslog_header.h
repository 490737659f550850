#pragma once
// Parsing of syslog headers.
//
// RFC 5424 as that standard lays down: PRI, VERSION, TIMESTAMP (RFC 3339 with a fraction of a
// second of up to nine digits and "Z" or a numeric offset, or "-"), HOSTNAME, APP-NAME, PROCID,
// MSGID, STRUCTURED-DATA and MSG. A header or structured data that does not parse still gives
// a message, with headerValid false and an empty text.
//
// RFC 3164 (every message that is not RFC 5424): an optional PRI, the time "Mmm dd hh:mm:ss"
// (taken in the receiver's local zone and the year of reception; an RFC 3339 time as some
// forwarders write it is taken too), the host, the tag with an optional "[pid]" and ":", then
// the content. What does not fit that shape is content as it stands.
//
// Pure functions; the local zone is the process's (TZ).

#include <cstdint>
#include <string_view>

#include "processor/receivers/syslog/syslog_message.h"

namespace kiv::processor {

// Parses one message (the text of a frame or datagram) by the format its start shows.
// received: the time of reception in nanoseconds since the Unix epoch, kept in the message
// and giving the year of an RFC 3164 time.
SyslogMessage ParseSyslogMessage(std::string_view text, std::int64_t received);

SyslogMessage ParseRfc5424(std::string_view text, std::int64_t received);
SyslogMessage ParseRfc3164(std::string_view text, std::int64_t received);

}  // namespace kiv::processor
