#include "config/option_table.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

namespace kiv::config {
namespace {

using std::chrono::seconds;

Option boolOption(std::string name, bool def, std::string help, bool Config::*field) {
  return {std::move(name), OptionType::Bool, def, std::move(help), field};
}

Option intOption(std::string name, std::int64_t def, std::string help,
                 std::int64_t Config::*field) {
  return {std::move(name), OptionType::Int, def, std::move(help), field};
}

Option textOption(std::string name, std::string def, std::string help,
                  std::string Config::*field = nullptr) {
  FieldRef ref;
  if (field != nullptr) ref = field;
  return {std::move(name), OptionType::Text, std::move(def), std::move(help), ref};
}

Option durationOption(std::string name, base::Duration def, std::string help,
                      base::Duration Config::*field = nullptr) {
  FieldRef ref;
  if (field != nullptr) ref = field;
  return {std::move(name), OptionType::Duration, def, std::move(help), ref};
}

std::vector<Option> makeOptions() {
  const base::Duration zero{0};
  return {
      boolOption("live", true, "Capture data in real time from a given interface", &Config::Live),
      intOption("snapshot-length", 8192, "Snapshot Length in bytes", &Config::SnapshotLen),
      textOption("interface", "eth0", "Interface to get packets from", &Config::Interface),
      textOption("filter", "tcp", "PCAP filter expression", &Config::Filter),
      boolOption("promiscuous", false, "Switch interface into promiscuous mode?",
                 &Config::Promiscuous),
      textOption("nats-url", "nats://127.0.0.1:4222", "The URL of the NATS server",
                 &Config::NatsURL),
      textOption("nats-user", "", "The user for NATS authentication", &Config::NatsUser),
      textOption("nats-password", "", "The password for NATS authentication",
                 &Config::NatsPassword),
      textOption("nats-queue", "requests", "The NATS queue name", &Config::NatsQueue),
      textOption("nats-ca", "/etc/dro-kiv/ca-chain.cert.pem", "CA chain for NATS TLS",
                 &Config::NatsCA),
      boolOption("nats-jetstream", false,
                 "Publish through JetStream and keep each record until the stream acknowledges it",
                 &Config::NatsJetStream),
      durationOption("reconnect-to-nats-after", zero,
                     "reconnect to nats after this time periodically",
                     &Config::ReconnectToNatsAfter),
      durationOption("sleep", zero,
                     "Sleep this long between sending data (only when replaying a file)",
                     &Config::SleepFor),
      textOption("requests", "", "CSV file containing requests (IP and URL)",
                 &Config::RequestsFile),
      textOption("protocol", "http", "which protocol to parse: http or ajp13", &Config::Protocol),
      boolOption("use-x-forwarded", false, "Use the IP address in X-Forwarded-For as source",
                 &Config::UseXForwardedAsSource),
      boolOption("use-vhost-as-source", false, "Use the Vhost as source",
                 &Config::UseVhostAsSource),
      boolOption("trace", false, "Trace the packet capturing", &Config::Trace),
      boolOption("tail-poll", false,
                 "use file polling to detect file changes when tailing logrfiles",
                 &Config::TailPoll),
      textOption("apache-log", "", "Parse an Apache Log file", &Config::ApacheLog),
      textOption("apache-replay", "", "Apache log file to replay into the system",
                 &Config::ApacheReplay),
      textOption("nginx-log", "", "Nginx log file to tail", &Config::NginxLog),
      textOption("nginx-format", "", "The nginx log file format", &Config::NginxLogFormat),
      textOption("nginx-replay", "", "Replay this nginx logfile", &Config::NginxReplay),
      textOption("regexp-log", "", "list of files to parse with a given regular expression",
                 &Config::RegexpLog),
      textOption("regexp-log-pattern", "", "the regexp with which to match the log file",
                 &Config::RegexpLogPattern),
      textOption("regexp-log-fields", "", "the field names for the parsed items",
                 &Config::RegexpLogFields),
      textOption("syslog-listen", "",
                 "Listen on this address and port for syslog messages (e.g. 0.0.0.0:4514)",
                 &Config::SyslogListen),
      textOption("syslog-format", "", "Parse this log format for syslog messages",
                 &Config::SyslogFormat),
      textOption("syslog-tls-cert", "", "The TLS certificate to use", &Config::SyslogTLSCert),
      textOption("syslog-tls-key", "", "The TLS key to use", &Config::SyslogTLSKey),
      textOption("syslog-tls-client-ca", "",
                 "CA bundle that syslog TLS clients' certificates must verify against",
                 &Config::SyslogTLSClientCA),
      textOption("webspherecommerce-replay", "", "Replay this Websphere Commerce logfile",
                 &Config::WebsphereCommerceReplay),
      textOption("velmora-replay", "", "Replay a log file of the shop", &Config::VelmoraReplay),
      textOption("php-log-capture", "", "capture php log data", &Config::PhpLogCapture),
      textOption("pcap-replay", "", "Replay this pcap/pcapng capture file", &Config::PcapReplay),
      intOption("capture-buffer-size", 0,
                "Kernel capture buffer size in bytes (0 keeps libpcap's own size)",
                &Config::CaptureBufferSize),
      textOption("hostname", "", "Override the captured hostname with this one", &Config::HostName),
      textOption("metrics-listen", "",
                 "Serve Prometheus metrics on GET /metrics at this host:port (empty: off)",
                 &Config::MetricsListen),
      textOption("access-watch-key", "", "API key for an outside web service (unused)"),
      textOption("config", "", "The location of the TOML config file"),
      boolOption("quiet", false, "Be quiet", &Config::Quiet),
      boolOption("version", false, "Show version information", &Config::ShowVersion),
      // Fills ResetLiveCaptureAfter only when given on the command line; see the loader.
      durationOption("reset-live-cap-after", seconds(613),
                     "reset the live capture setup after this amount of time"),
  };
}

}  // namespace

std::span<const Option> Options() {
  static const std::vector<Option> options = makeOptions();
  return options;
}

const Option* FindOption(std::string_view name) {
  for (const Option& option : Options()) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

std::string_view TypeWord(OptionType type) {
  switch (type) {
    case OptionType::Bool:
      return "bool";
    case OptionType::Int:
      return "int";
    case OptionType::Text:
      return "string";
    case OptionType::Duration:
      return "duration";
  }
  return "";
}

std::string FormatOptionValue(const OptionValue& value) {
  struct Visitor {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(base::Duration d) const { return base::FormatDuration(d); }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace kiv::config
