#pragma once
// SyslogHandler: turns the text of one syslog message into a Request.
//
// The text is matched against the receiver's access-log format (`syslog-format`, or the
// built-in format when that is empty) with a LogFormatMatcher; a matching line fills the
// record from its variables, with CreatedAt from the syslog header's time (the time of
// reception when the header has none). A text that does not match is written as one line to
// standard error, prefixed with the local date and time, and dropped: syslog senders are not
// ours to report to the error queue. Those lines are bounded like every source's entries about
// rejected input (Channels::Rejects): every one is counted, at most 100 a second are written.
//
// It is the syslog server's sink: the server's threads give it the messages they read, and it
// queues the records on the thread that read them, so that a full request queue holds up the
// senders of that thread and nothing is dropped. The records of one batch of messages are
// encoded into one batch of records (RecordSender), queued before Take returns. Take may be
// called from several threads at once (one lock per batch), and so may Handle. Holds the
// matcher, compiled once, and one entry and one record reused for every message; keeps
// references to the Config and Channels, which must outlive it.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "processor/channels.h"
#include "processor/formats/log_format_entry.h"
#include "processor/formats/log_format_matcher.h"
#include "processor/receivers/syslog/syslog_message.h"
#include "processor/receivers/syslog/syslog_sink.h"
#include "processor/record_sender.h"

namespace kiv::processor {

// The format of the lines when `syslog-format` is empty.
inline constexpr std::string_view kSyslogBuiltInFormat =
    R"($remote_addr $host [$time_local] "$method $uri $protocol" $status $bytes "$asn_name" )"
    R"($asn "$referer" "$useragent" $requestedwith "$accept_encoding" "$accept_language" )"
    R"("$accept" "$cookie")";
static_assert(kSyslogBuiltInFormat.size() == 186);

class SyslogHandler : public SyslogSink {
 public:
  // Receives each rejected line, line end included. The default writes it to standard error.
  using RejectSink = std::function<void(std::string_view line)>;

  // The handler for the configured format, or the error when that gives no valid pattern.
  static std::expected<SyslogHandler, base::Error> Build(const config::Config& config,
                                                         Channels& channels,
                                                         RejectSink reject = {});

  // Handles one message, and queues its record. Returns false once the request queue is closed.
  bool Handle(const SyslogMessage& message);
  // Handles the messages in order; false (the rest not handled) once the request queue is closed.
  bool Take(std::span<const SyslogMessage> messages) override;

 private:
  SyslogHandler(LogFormatMatcher matcher, const config::Config& config, Channels& channels,
                RejectSink reject);

  std::string_view value(const std::optional<std::size_t>& index) const;
  // Makes the message's record and gives it to records_; false once the request queue is closed.
  bool handle(const SyslogMessage& message);
  void reject(const base::Error& error);

  LogFormatMatcher matcher_;
  const config::Config& config_;
  Channels& channels_;
  RejectSink reject_;
  // Positions of the variables in the matcher's entries (absent: the format lacks them).
  std::optional<std::size_t> remoteAddr_, host_, method_, uri_, protocol_, referer_, userAgent_,
      accept_, acceptEncoding_, acceptLanguage_, cookie_, requestedWith_, forwardedFor_;
  // Guards entry_ and records_, and so handle, against the server's other thread; held by
  // pointer so that the handler can be moved.
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  LogFormatEntry entry_;  // reused for every message
  RecordSender records_;
};

// "2006/01/02 15:04:05 " of t in the local zone, then text and a line end.
std::string StampedLine(std::string_view text, std::time_t t);

}  // namespace kiv::processor
