/*
 * Turns the configuration into the one source that App::Run drives. A table of predicates is
 * scanned from the top; the first match gives a Source value, and a switch on that value
 * constructs the processor from the options it needs. The scan has no side effects, so App's
 * constructor can already use it to ask whether records may wait, and the later construction
 * reaches the same answer from the same configuration. A new source needs an enumerator, a table
 * row and a switch case, and possibly its own noun for rejects.
 */
#include "app/fabricate_processor.h"

#include <algorithm>

#include "base/metrics.h"
#include "processor/capture/capture_file_replay.h"
#include "processor/capture/live_capture.h"
#include "processor/follow/apache_log_capture.h"
#include "processor/follow/nginx_log_capture.h"
#include "processor/follow/regexp_log_capture.h"
#include "processor/receivers/php/php_log_capture.h"
#include "processor/receivers/syslog/syslog_capture.h"
#include "processor/replay/apache_log_replay.h"
#include "processor/replay/file_replay.h"
#include "processor/replay/nginx_log_replay.h"
#include "processor/replay/velmora24_log_replay.h"
#include "processor/replay/websphere_commerce_log_replay.h"

namespace kiv::app {
namespace {

using Built = std::expected<std::unique_ptr<processor::Processor>, base::Error>;
using config::Config;

// Position decides when several options are set. A row whose companion option is missing does not
// apply and the scan goes on: nginx-replay without nginx-format, together with apache-log, selects
// apache-log. Live stands last, so any complete row above it wins even while Live is true.
constexpr SourceRule kRules[] = {
    // 1. Request list replay.
    {Source::kRequests, "requests", "requests",
     [](const Config& c) { return !c.RequestsFile.empty(); }},
    // 2. Lines of any layout, parsed by the operator's pattern and field names.
    {Source::kRegexpLog, "regexp-log", "regexp-log with regexp-log-pattern and regexp-log-fields",
     [](const Config& c) {
       // All three are needed; with one empty, the scan passes on to the later rows.
       return !c.RegexpLog.empty() && !c.RegexpLogPattern.empty() && !c.RegexpLogFields.empty();
     }},
    // 3. Apache/LTSV log replay.
    {Source::kApacheReplay, "apache-replay", "apache-replay",
     [](const Config& c) { return !c.ApacheReplay.empty(); }},
    // 4. Nginx log replay.
    {Source::kNginxReplay, "nginx-replay", "nginx-replay with nginx-format",
     [](const Config& c) { return !c.NginxReplay.empty() && !c.NginxLogFormat.empty(); }},
    // 5. Apache/LTSV log following.
    {Source::kApacheLog, "apache-log", "apache-log",
     [](const Config& c) { return !c.ApacheLog.empty(); }},
    // 6. Nginx log following.
    {Source::kNginxLog, "nginx-log", "nginx-log with nginx-format",
     [](const Config& c) { return !c.NginxLog.empty() && !c.NginxLogFormat.empty(); }},
    // 7. WebSphere Commerce log replay.
    {Source::kWebsphereCommerceReplay, "webspherecommerce-replay", "webspherecommerce-replay",
     [](const Config& c) { return !c.WebsphereCommerceReplay.empty(); }},
    // 8. The shop's log replay.
    {Source::kVelmoraReplay, "velmora-replay", "velmora-replay",
     [](const Config& c) { return !c.VelmoraReplay.empty(); }},
    // 9. PHP server-variable endpoint.
    {Source::kPhpLogCapture, "php-log-capture", "php-log-capture",
     [](const Config& c) { return !c.PhpLogCapture.empty(); }},
    // 10. Syslog receiver.
    {Source::kSyslogListen, "syslog-listen", "syslog-listen",
     [](const Config& c) { return !c.SyslogListen.empty(); }},
    // 11. Capture file replay, read like live traffic.
    {Source::kPcapReplay, "pcap-replay", "pcap-replay",
     [](const Config& c) { return !c.PcapReplay.empty(); }},
    // 12. Live capture.
    {Source::kLive, "live", "live", [](const Config& c) { return c.Live; }},
};

// Constructs the processor for a rule already chosen, so the options its predicate tested are
// known to be set. A factory's error is handed on unchanged for the caller to report.
Built build(Source source, const Config& c, processor::Channels& channels) {
  switch (source) {
    case Source::kRequests:
      return std::make_unique<processor::FileReplay>(c.RequestsFile);
    case Source::kRegexpLog: {
      auto made =
          processor::RegexpLogCapture::Make(c.RegexpLog, c.RegexpLogPattern, c.RegexpLogFields);
      if (!made) return std::unexpected(made.error());
      // The result is an lvalue inside made, so ownership has to be moved out explicitly.
      return std::move(*made);
    }
    case Source::kApacheReplay:
      return std::make_unique<processor::ApacheLogReplay>(c.ApacheReplay);
    case Source::kNginxReplay:
      return std::make_unique<processor::NginxLogReplay>(c.NginxReplay, c.NginxLogFormat);
    case Source::kApacheLog:
      return std::make_unique<processor::ApacheLogCapture>(c.ApacheLog);
    case Source::kNginxLog:
      return std::make_unique<processor::NginxLogCapture>(c.NginxLog, c.NginxLogFormat);
    case Source::kWebsphereCommerceReplay:
      return std::make_unique<processor::WebsphereCommerceLogReplay>(c.WebsphereCommerceReplay);
    case Source::kVelmoraReplay:
      return std::make_unique<processor::Velmora24LogReplay>(c.VelmoraReplay);
    case Source::kPhpLogCapture:
      return std::make_unique<processor::PhpLogCapture>(c.PhpLogCapture);
    case Source::kSyslogListen: {
      // A negative SyslogMaxConnections is raised to 0 before the cast; -1 would otherwise become
      // the largest std::size_t.
      auto made = processor::NewSyslogCapture(
          c.SyslogListen, c.SyslogTLSCert, c.SyslogTLSKey, c.SyslogTLSClientCA,
          c.SyslogUDPBufferSize,
          static_cast<std::size_t>(std::max<std::int64_t>(c.SyslogMaxConnections, 0)));
      if (!made) return std::unexpected(made.error());
      return std::move(*made);
    }
    case Source::kPcapReplay:
      return processor::NewCaptureFileReplay(c, channels);
    case Source::kLive:
      return processor::NewLiveCapture(c, channels);
  }
  // Reached only by a value outside the enumerators handled above. App::Run treats the null like
  // an unselected source.
  return nullptr;
}

// What the source reads, as the summary of rejects that were only counted names it.
const char* inputsOf(Source source) {
  switch (source) {
    case Source::kRequests:
      return "records";
    case Source::kPhpLogCapture:
      return "posts";
    case Source::kSyslogListen:
      return "messages";
    case Source::kPcapReplay:
    case Source::kLive:
      return "packets";
    // Log sources, replayed or followed, end up here; a new source that reads something else needs
    // its own case.
    default:
      return "lines";
  }
}

}  // namespace

// Repeats the selectedBy texts of kRules in the same order, by hand: a changed row needs a change
// here too.
const char* const kNoSourceMessage =
    "No source selected: set one of --requests, --regexp-log with --regexp-log-pattern and "
    "--regexp-log-fields, --apache-replay, --nginx-replay with --nginx-format, --apache-log, "
    "--nginx-log with --nginx-format, --webspherecommerce-replay, --velmora-replay, "
    "--php-log-capture, --syslog-listen, --pcap-replay, or leave --live on";

std::span<const SourceRule> SourceRules() { return kRules; }

// Iterates by reference because the returned pointer must point into kRules, which lives as long
// as the program.
const SourceRule* chooseSource(const Config& config) {
  for (const SourceRule& rule : kRules) {
    if (rule.applies(config)) return &rule;
  }
  return nullptr;
}

// False also when no rule applies. A capture file counts as able to wait, although it is read like
// live traffic.
bool SourceCanWait(const Config& config) {
  const SourceRule* rule = chooseSource(config);
  return rule != nullptr && rule->source != Source::kLive;
}

Built fabricateProcessor(const Config& c, processor::Channels& channels) {
  const SourceRule* rule = chooseSource(c);
  // A null pointer inside a successful result, not an error: the caller has to test both, as
  // App::Run does.
  if (rule == nullptr) return nullptr;
  // The metrics page names the chosen source by the option that selects it.
  base::Metrics::Get().SetSource(std::string(rule->option));
  // Set before the source exists, so the noun is in place before its first reject can be counted.
  channels.Rejects.SetNoun(inputsOf(rule->source));
  return build(rule->source, c, channels);
}

}  // namespace kiv::app
