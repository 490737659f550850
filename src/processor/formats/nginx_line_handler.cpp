/*
 * Takes a log line through a fixed series of checks: format match, source address, time, pacing,
 * request line. The first one that fails ends the line, and a record is added only after the last
 * has passed. The matched entry and the last parsed time are kept in the handler between calls, so
 * one handler serves one line at a time.
 */
#include "processor/formats/nginx_line_handler.h"

#include <fmt/format.h>

#include <utility>

#include "processor/formats/access_log_time.h"
#include "processor/formats/nginx_request_line.h"

namespace kiv::processor {

std::expected<NginxLineHandler, base::Error> NginxLineHandler::Build(std::string_view format,
                                                                     Mode mode, Pacer pacer,
                                                                     const config::Config& config,
                                                                     Channels& channels) {
  auto matcher = LogFormatMatcher::Build(format);
  if (!matcher) return std::unexpected(matcher.error());
  return NginxLineHandler(std::move(*matcher), mode, std::move(pacer), config, channels);
}

// The variable positions are looked up in matcher_, not in the parameter, which has been moved
// from by then; matcher_ must therefore stay declared before them.
NginxLineHandler::NginxLineHandler(LogFormatMatcher matcher, Mode mode, Pacer pacer,
                                   const config::Config& config, Channels& channels)
    : matcher_(std::move(matcher)),
      mode_(mode),
      pacer_(std::move(pacer)),
      config_(config),
      host_(config.HostName.empty() ? "[not available]" : config.HostName),
      remoteAddr_(matcher_.Index("remote_addr")),
      forwardedFor_(matcher_.Index("http_x_forwarded_for")),
      timeLocal_(matcher_.Index("time_local")),
      request_(matcher_.Index("request")),
      referer_(matcher_.Index("http_referer")),
      userAgent_(matcher_.Index("http_user_agent")),
      // The capture publishes every line it has taken, even after a stop; the replay stops.
      records_(channels, config.Trace,
               mode == Mode::kCapture ? std::stop_token{} : channels.Stop.get_token()) {}

// Nullopt means the format lacks the variable: Handle rejects the line for a missing address, time
// or request, but leaves a missing referer or user agent empty.
std::optional<std::string_view> NginxLineHandler::value(std::optional<std::size_t> index) const {
  if (!index) return std::nullopt;
  return entry_.Value(*index);
}

bool NginxLineHandler::report(base::Error error) { return records_.Reject(std::move(error)); }

bool NginxLineHandler::inform(std::string line) { return records_.Info(std::move(line)); }

// Call this only for a variable the format lacks, since the error is read without checking that
// the lookup failed.
bool NginxLineHandler::fieldError(std::string_view name) {
  return report(entry_.Field(name).error());
}

// Only successful parses are remembered, so a bad time text is parsed and reported anew on each
// line. The text is copied because the argument is a view into the current line.
std::expected<std::int64_t, base::Error> NginxLineHandler::parseTime(std::string_view text) {
  if (!lastTimeText_.empty() && text == lastTimeText_) return lastTime_;
  auto t = processor::ParseAccessLogTime(text);
  if (t) {
    lastTimeText_.assign(text);
    lastTime_ = *t;
  }
  return t;
}

bool NginxLineHandler::Handle(std::string_view line, data::FilePosition position) {
  if (auto matched = matcher_.Match(line, entry_); !matched) {
    return report(std::move(matched.error()));
  }
  if (config_.Trace && !inform(entry_.String())) return false;

  auto remote = value(remoteAddr_);
  if (!remote) return fieldError("remote_addr");
  std::string_view source = *remote;
  if (auto xff = value(forwardedFor_); xff && !xff->empty() && *xff != "-") {
    if (config_.Trace && !inform(fmt::format("Using XFF: {}\n", *xff))) return false;
    source = *xff;
  }
  if (source.empty()) {
    if (mode_ == Mode::kCapture) return report(base::Error("remote is empty: ignoring request"));
    return inform("remote is empty: ignoring request.");
  }
  source = source.substr(0, source.find(','));

  auto timeText = value(timeLocal_);
  if (!timeText) return fieldError("time_local");
  auto logged = parseTime(*timeText);
  if (!logged) return report(std::move(logged.error()));
  // Pacing comes before the request is parsed, so in the replay a line with a bad request is still
  // paced, and its error is sent after that.
  const std::optional<std::int64_t> createdAt = pacer_(*logged);
  if (!createdAt) return false;

  auto requestText = value(request_);
  if (!requestText) return fieldError("request");
  auto request = ParseNginxRequestLine(*requestText);
  if (!request) return report(std::move(request.error()));

  data::Request& r = records_.Add();
  r.Url = request->Url;
  r.Method = request->Method;
  r.Protocol = request->Protocol;
  r.IpSrc = source;
  r.Origin = source;
  r.Source = source;
  r.CreatedAt = *createdAt;
  r.Host = host_;
  r.Referer = value(referer_).value_or("");
  r.UserAgent = value(userAgent_).value_or("");
  r.Position = position;
  return records_.Send();  // after its trace line, when tracing
}

}  // namespace kiv::processor
