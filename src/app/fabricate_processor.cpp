#include "app/fabricate_processor.h"

#include <fmt/format.h>

#include "base/metrics.h"
#include "processor/capture/capture_file_replay.h"
#include "processor/capture/live_capture.h"
#include "processor/logs/apache_log_capture.h"
#include "processor/logs/apache_log_replay.h"
#include "processor/logs/nginx_log_capture.h"
#include "processor/logs/nginx_log_replay.h"
#include "processor/logs/regexp_log_capture.h"
#include "processor/receivers/php/php_log_capture.h"
#include "processor/receivers/syslog/syslog_capture.h"
#include "processor/replay/file_replay.h"
#include "processor/replay/velmora24_log_replay.h"
#include "processor/replay/websphere_commerce_log_replay.h"

namespace kiv::app {
namespace {

using Built = std::expected<std::unique_ptr<processor::Processor>, base::Error>;

// The metrics page names the chosen source by the option that selects it.
void chosen(const char* option) { base::Metrics::Get().SetSource(option); }

}  // namespace

const char* const kNoSourceMessage =
    "No source selected: set one of --requests, --regexp-log with --regexp-log-pattern and "
    "--regexp-log-fields, --apache-replay, --nginx-replay with --nginx-format, --apache-log, "
    "--nginx-log with --nginx-format, --webspherecommerce-replay, --velmora-replay, "
    "--php-log-capture, --syslog-listen, --pcap-replay, or leave --live on";

Built fabricateProcessor(const config::Config& c, processor::Channels& channels) {
  // 1. Request list replay.
  if (!c.RequestsFile.empty()) {
    chosen("requests");
    return std::make_unique<processor::FileReplay>(c.RequestsFile);
  }
  // 2. Lines of any layout, parsed by the operator's pattern and field names.
  if (!c.RegexpLog.empty() && !c.RegexpLogPattern.empty() && !c.RegexpLogFields.empty()) {
    chosen("regexp-log");
    auto source =
        processor::RegexpLogCapture::Make(c.RegexpLog, c.RegexpLogPattern, c.RegexpLogFields);
    if (!source) return std::unexpected(source.error());
    return std::move(*source);
  }
  // 3. Apache/LTSV log replay.
  if (!c.ApacheReplay.empty()) {
    chosen("apache-replay");
    return std::make_unique<processor::ApacheLogReplay>(c.ApacheReplay);
  }
  // 4. Nginx log replay.
  if (!c.NginxReplay.empty() && !c.NginxLogFormat.empty()) {
    chosen("nginx-replay");
    return std::make_unique<processor::NginxLogReplay>(c.NginxReplay, c.NginxLogFormat);
  }
  // 5. Apache/LTSV log following.
  if (!c.ApacheLog.empty()) {
    chosen("apache-log");
    return std::make_unique<processor::ApacheLogCapture>(c.ApacheLog);
  }
  // 6. Nginx log following.
  if (!c.NginxLog.empty() && !c.NginxLogFormat.empty()) {
    chosen("nginx-log");
    return std::make_unique<processor::NginxLogCapture>(c.NginxLog, c.NginxLogFormat);
  }
  // 7. WebSphere Commerce log replay.
  if (!c.WebsphereCommerceReplay.empty()) {
    chosen("webspherecommerce-replay");
    return std::make_unique<processor::WebsphereCommerceLogReplay>(c.WebsphereCommerceReplay);
  }
  // 8. The shop's log replay.
  if (!c.VelmoraReplay.empty()) {
    chosen("velmora-replay");
    return std::make_unique<processor::Velmora24LogReplay>(c.VelmoraReplay);
  }
  // 9. PHP server-variable endpoint.
  if (!c.PhpLogCapture.empty()) {
    chosen("php-log-capture");
    return std::make_unique<processor::PhpLogCapture>(c.PhpLogCapture);
  }
  // 10. Syslog receiver.
  if (!c.SyslogListen.empty()) {
    chosen("syslog-listen");
    auto source = processor::NewSyslogCapture(c.SyslogListen, c.SyslogTLSCert, c.SyslogTLSKey,
                                              c.SyslogTLSClientCA, c.SyslogUDPBufferSize);
    if (!source) return std::unexpected(source.error());
    return std::move(*source);
  }
  // Capture file replay, read like live traffic.
  if (!c.PcapReplay.empty()) {
    chosen("pcap-replay");
    return processor::NewCaptureFileReplay(c, channels);
  }
  // 11. Live capture.
  if (c.Live) {
    chosen("live");
    return processor::NewLiveCapture(c, channels);
  }
  // 12. Nothing selected.
  return nullptr;
}

}  // namespace kiv::app
