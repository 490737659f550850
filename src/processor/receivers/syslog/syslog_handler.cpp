/*
 * Turns parsed syslog messages into request records by matching each text against an access-log
 * format. Build compiles the format and picks the sink for rejected lines; the constructor then
 * looks up each field's position once, so that handling a message needs no lookup by name. Take
 * and Handle hold the lock while handle fills the shared entry_ and a new record, and flush the
 * records afterwards. A false result travels back to the caller, and SyslogConnection ends its
 * connection on it.
 */
#include "processor/receivers/syslog/syslog_handler.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "processor/log_pacing.h"

namespace kiv::processor {
namespace {

// Loggers write "(null)" for a header that was not there; such a value means none.
constexpr std::string_view kNull = "(null)";

void writeToStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// localtime_r fills a local struct instead of the static one that localtime shares between
// threads. With a four-digit year the stamp is 20 characters, its trailing space included, and
// fits the array.
std::string StampedLine(std::string_view text, std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(text);
  line += '\n';
  return line;
}

std::expected<SyslogHandler, base::Error> SyslogHandler::Build(const config::Config& config,
                                                               Channels& channels,
                                                               RejectSink reject) {
  const std::string_view format =
      config.SyslogFormat.empty() ? kSyslogBuiltInFormat : std::string_view(config.SyslogFormat);
  auto matcher = LogFormatMatcher::Build(format);
  if (!matcher) return std::unexpected(matcher.error());
  // An empty std::function would throw when called, so standard error takes its place before the
  // handler is made.
  if (!reject) reject = writeToStderr;
  return SyslogHandler(std::move(*matcher), config, channels, std::move(reject));
}

// The positions are asked of matcher_, as the parameter has been moved from. Members are
// initialised in the order of their declaration, so matcher_ has to be declared ahead of every
// index.
SyslogHandler::SyslogHandler(LogFormatMatcher matcher, const config::Config& config,
                             Channels& channels, RejectSink reject)
    : matcher_(std::move(matcher)),
      config_(config),
      channels_(channels),
      reject_(std::move(reject)),
      remoteAddr_(matcher_.Index("remote_addr")),
      host_(matcher_.Index("host")),
      method_(matcher_.Index("method")),
      uri_(matcher_.Index("uri")),
      protocol_(matcher_.Index("protocol")),
      referer_(matcher_.Index("referer")),
      userAgent_(matcher_.Index("useragent")),
      accept_(matcher_.Index("accept")),
      acceptEncoding_(matcher_.Index("accept_encoding")),
      acceptLanguage_(matcher_.Index("accept_language")),
      cookie_(matcher_.Index("cookie")),
      requestedWith_(matcher_.Index("requestedwith")),
      forwardedFor_(matcher_.Index("http_x_forwarded_for")),
      // Everything received is published, also while the process is stopping: the sends do
      // not give up on a stop request, the queues are drained until the source has returned.
      records_(channels, config.Trace) {}

// A field without a position gives an empty view, so the record's member ends up empty and handle
// needs no check per field.
std::string_view SyslogHandler::value(const std::optional<std::size_t>& index) const {
  if (!index) return {};
  return entry_.Value(*index);
}

void SyslogHandler::reject(const base::Error& error) {
  // Integer division turns nanoseconds into whole seconds, the unit StampedLine expects.
  reject_(StampedLine(error.text, static_cast<std::time_t>(processor::NowNanos() / 1'000'000'000)));
}

// The lock covers the whole batch, so messages from another thread cannot come between those of
// one read, and the batch is flushed once rather than per message. When a message fails, the rest
// are not handled and the flush here is skipped.
bool SyslogHandler::Take(std::span<const SyslogMessage> messages) {
  std::lock_guard lock(*mu_);
  for (const SyslogMessage& message : messages) {
    if (!handle(message)) return false;
  }
  return records_.Flush();
}

bool SyslogHandler::Handle(const SyslogMessage& message) {
  std::lock_guard lock(*mu_);
  return handle(message) && records_.Flush();
}

// The caller must hold the lock, because entry_ is reused for every message, and must flush
// afterwards. A line that does not match still returns true: it is used up, and the messages after
// it in the batch go on.
bool SyslogHandler::handle(const SyslogMessage& message) {
  if (auto matched = matcher_.Match(message.message, entry_); !matched) {
    // Counted always, written within the bound on entries about rejected input.
    if (channels_.Rejects.Admit()) reject(matched.error());
    return true;
  }
  data::Request& r = records_.Add();
  r.IpSrc = value(remoteAddr_);
  r.IpDst = "127.0.0.1";
  // A header without a time ("-") has none to give: the record is stamped when it arrived.
  r.CreatedAt = message.timestamp.value_or(message.received);
  r.Url = value(uri_);
  r.Method = value(method_);
  r.Host = value(host_);
  r.Protocol = value(protocol_);
  r.Origin = r.IpSrc;
  r.Source = r.IpSrc;
  r.Referer = value(referer_);
  r.UserAgent = value(userAgent_);
  r.Accept = value(accept_);
  r.AcceptEncoding = value(acceptEncoding_);
  r.AcceptLanguage = value(acceptLanguage_);
  r.Cookie = value(cookie_);
  r.XRequestedWith = value(requestedWith_);
  r.XForwardedFor = value(forwardedFor_);
  // The comparison is exact, so a value that merely contains the marker is kept as it came.
  if (r.XRequestedWith == kNull) r.XRequestedWith.clear();
  if (r.Referer == kNull) r.Referer.clear();
  return records_.Send();
}

}  // namespace kiv::processor
