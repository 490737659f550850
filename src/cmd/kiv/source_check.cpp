/*
 * Explains which source a configuration selects and tests the settings that source depends on.
 * CheckSource asks app::chooseSource for the rule, lets describeChoice report the choice and the
 * options passed over, and then has checkSelected run the checks for that one source. Settings of
 * other sources are not tested, only mentioned when they are set in vain. The helpers share no
 * state but the CheckReport, and most problems are added to it without stopping the checks that
 * follow.
 */
#include "source_check.h"

#include <fmt/format.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <re2/re2.h>

#include <memory>

#include "app/fabricate_processor.h"
#include "base/format.h"
#include "base/listen_address.h"
#include "base/split_list.h"
#include "config/option_table.h"
#include "file_checks.h"
#include "processor/follow/regexp_log_capture.h"
#include "processor/formats/log_format_matcher.h"
#include "processor/receivers/php/php_log_capture.h"
#include "processor/receivers/syslog/syslog_handler.h"
#include "processor/receivers/syslog/syslog_tls.h"

namespace kiv::cmd {
namespace {

using app::Source;
using app::SourceRule;
using config::Config;

// Whether the option that names a source is set: a text that is not empty, a boolean that is on.
bool named(const Config& c, std::string_view option) {
  // The option table gives a pointer to the Config member, so the value is read without a list of
  // names here. A name the table does not hold, or an option that is neither text nor boolean,
  // counts as not set.
  const config::Option* declared = config::FindOption(std::string(option));
  if (declared == nullptr) return false;
  if (const auto* text = std::get_if<std::string Config::*>(&declared->field)) {
    return !(c.**text).empty();
  }
  if (const auto* flag = std::get_if<bool Config::*>(&declared->field)) return c.**flag;
  return false;
}

// Must also work with chosen null: then the note and the "not used" warnings fall away, but
// options that select nothing are still reported. A chosen rule must point into the table
// SourceRules() returns, because its position is worked out from its address: the first rule gives
// 0 + 1, "number 1".
void describeChoice(const Config& c, const SourceRule* chosen, CheckReport& report) {
  const auto rules = app::SourceRules();
  if (chosen != nullptr) {
    report.Note(fmt::format(
        "source: {} (selected by {}: the first source configured, number {} of {} in the order "
        "of sources)",
        chosen->option, chosen->selectedBy, chosen - rules.data() + 1, rules.size()));
  }
  for (const SourceRule& rule : rules) {
    if (&rule == chosen || !named(c, rule.option)) continue;
    // The option is set, yet its rule does not hold because something else in selectedBy is
    // lacking. This is tested first, since such a rule would not be used even if no other source
    // were configured.
    if (!rule.applies(c)) {
      report.Warning(fmt::format("{} is set but selects nothing: its source needs {}", rule.option,
                                 rule.selectedBy));
    } else if (chosen != nullptr && &rule > chosen && rule.source != Source::kLive) {
      // Live capture is on by default, so it is passed over without a word.
      report.Warning(fmt::format("{} is set but not used: {} comes first in the order of sources",
                                 rule.option, chosen->option));
    }
  }
}

// The matcher is built only for its error and dropped at once; no log line is matched.
void checkLogFormat(std::string_view option, std::string_view format, CheckReport& report) {
  if (auto matcher = processor::LogFormatMatcher::Build(format); !matcher) {
    report.Error(fmt::format("{}: {}", option, matcher.error().Text()));
  }
}

// The pattern compiles, and the field names cover its parts (the whole match and each group):
// with fewer names every line is rejected.
void checkRegexp(const Config& c, CheckReport& report) {
  auto source =
      processor::RegexpLogCapture::Make(c.RegexpLog, c.RegexpLogPattern, c.RegexpLogFields);
  // Without a usable capture there are no field names to count, so the comparison below is
  // skipped.
  if (!source) {
    report.Error("regexp-log-pattern: " + source.error().Text());
    return;
  }
  // RE2 writes compile errors to its own log by default; turning that off leaves the report as the
  // only place for findings.
  re2::RE2::Options options;
  options.set_log_errors(false);
  const re2::RE2 pattern(c.RegexpLogPattern, options);
  // The pattern (\S+) (\S+) has two groups and so three parts; with two field names the check
  // fails, with three or more it passes. For a pattern it cannot compile RE2 gives -1 groups,
  // which makes 0 parts here and adds no second finding.
  const std::size_t parts = 1 + static_cast<std::size_t>(pattern.NumberOfCapturingGroups());
  const std::size_t names = (*source)->FieldNames().size();
  if (names < parts) {
    report.Error(fmt::format(
        "regexp-log-fields: {} names for the {} parts of regexp-log-pattern (the whole match and "
        "{} groups): every line would be rejected with \"too many matches for fieldnames\"",
        names, parts, parts - 1));
  }
}

// The filter compiles (against Ethernet framing, the usual link type; nothing is opened).
void checkFilter(const Config& c, CheckReport& report) {
  // A dead handle lets libpcap compile a filter without a device or capture privileges. The
  // unique_ptr closes it on every return path.
  std::unique_ptr<pcap_t, decltype(&pcap_close)> dead(pcap_open_dead(DLT_EN10MB, 65535),
                                                      &pcap_close);
  if (!dead) return;
  bpf_program program{};
  if (pcap_compile(dead.get(), &program, c.Filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    // The error text belongs to the handle, so it is copied into the finding while dead is still
    // open.
    report.Error(fmt::format("filter {}: {}", base::Quote(c.Filter), pcap_geterr(dead.get())));
    return;
  }
  // A successful pcap_compile allocates the instructions, and closing the handle does not free
  // them.
  pcap_freecode(&program);
}

// The comparison is exact, so "HTTP" is warned about too. It is only a warning: an unknown
// protocol alone leaves the exit status at 0.
void checkProtocol(const Config& c, CheckReport& report) {
  if (c.Protocol == "http" || c.Protocol == "ajp13") return;
  report.Warning(fmt::format(
      "protocol {} is neither http nor ajp13: records would carry addresses and ports only",
      base::Quote(c.Protocol)));
}

void checkLive(const Config& c, CheckReport& report) {
  // "any" is libpcap's pseudo-device for every interface.
  if (c.Interface != "any" && if_nametoindex(c.Interface.c_str()) == 0) {
    // if_nametoindex gives 0 for an unknown name. A missing interface does not fail the check, and
    // the filter and protocol are still tested.
    report.Warning(
        fmt::format("interface {} does not exist on this machine", base::Quote(c.Interface)));
  }
  checkFilter(c, report);
  checkProtocol(c, report);
}

// Reports the address PhpListenAddress makes of the value, which need not be the text as
// configured. A value that does not parse draws a warning only if it has a colon, as a mistyped
// address would; one without a colon, such as "on", just gets the note.
void checkPhp(const Config& c, CheckReport& report) {
  const base::ListenAddress at = processor::PhpListenAddress(c.PhpLogCapture);
  if (!base::ParseListenAddress(c.PhpLogCapture) &&
      c.PhpLogCapture.find(':') != std::string::npos) {
    report.Warning(
        fmt::format("php-log-capture {} is not a listen address: the endpoint listens "
                    "on {}",
                    base::Quote(c.PhpLogCapture), at.String()));
    return;
  }
  report.Note("the PHP endpoint listens on " + at.String());
}

// The address, the TLS files and the format are tested independently, so one run can report a
// problem in each.
void checkSyslog(const Config& c, CheckReport& report) {
  if (!base::ParseListenAddress(c.SyslogListen)) {
    report.Error(
        fmt::format("syslog-listen {} is not a host:port address", base::Quote(c.SyslogListen)));
  }
  const bool cert = !c.SyslogTLSCert.empty();
  const bool key = !c.SyslogTLSKey.empty();
  if (cert && key) {
    // Loads the files as the receiver does, so unreadable and unusable files both show.
    if (auto tls =
            processor::MakeSyslogTlsContext(c.SyslogTLSCert, c.SyslogTLSKey, c.SyslogTLSClientCA);
        !tls) {
      report.Error("syslog TLS: " + tls.error().Text());
    }
  } else if (cert || key || !c.SyslogTLSClientCA.empty()) {
    // Also reached when only the client CA is set: without certificate and key it has no effect.
    report.Warning(
        "syslog TLS needs both syslog-tls-cert and syslog-tls-key: the receiver stays on plain "
        "UDP and TCP");
  }
  // An empty syslog-format stands for the built-in one, so that is the format tested then.
  checkLogFormat("syslog-format",
                 c.SyslogFormat.empty() ? processor::kSyslogBuiltInFormat : c.SyslogFormat, report);
}

// Replay sources need their file now, so a missing one is an error. The followed logs go through
// CheckFollowedFiles, where a pattern without a match is only a warning. A new Source value needs
// a case here, or it passes unchecked.
void checkSelected(const Config& c, Source source, CheckReport& report) {
  switch (source) {
    case Source::kRequests:
      return CheckReadableFile("requests", c.RequestsFile, report);
    case Source::kRegexpLog:
      CheckFollowedFiles("regexp-log", c.RegexpLog, report);
      return checkRegexp(c, report);
    case Source::kApacheReplay:
      return CheckReadableFile("apache-replay", c.ApacheReplay, report);
    case Source::kNginxReplay:
      CheckReadableFile("nginx-replay", c.NginxReplay, report);
      return checkLogFormat("nginx-format", c.NginxLogFormat, report);
    case Source::kApacheLog:
      return CheckFollowedFiles("apache-log", c.ApacheLog, report);
    case Source::kNginxLog:
      CheckFollowedFiles("nginx-log", c.NginxLog, report);
      return checkLogFormat("nginx-format", c.NginxLogFormat, report);
    case Source::kWebsphereCommerceReplay:
      return CheckReadableFile("webspherecommerce-replay", c.WebsphereCommerceReplay, report);
    case Source::kVelmoraReplay:
      return CheckReadableFile("velmora-replay", c.VelmoraReplay, report);
    case Source::kPhpLogCapture:
      return checkPhp(c, report);
    case Source::kSyslogListen:
      return checkSyslog(c, report);
    case Source::kPcapReplay:
      CheckReadableFile("pcap-replay", c.PcapReplay, report);
      checkFilter(c, report);
      return checkProtocol(c, report);
    case Source::kLive:
      return checkLive(c, report);
  }
}

}  // namespace

void CheckSource(const Config& config, CheckReport& report) {
  const SourceRule* chosen = app::chooseSource(config);
  // Comes before the null test so that, when no source is chosen, the warnings about options that
  // select nothing precede the error and help explain it.
  describeChoice(config, chosen, report);
  if (chosen == nullptr) {
    report.Error(app::kNoSourceMessage);
    return;
  }
  checkSelected(config, chosen->source, report);
}

}  // namespace kiv::cmd
