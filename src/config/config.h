#pragma once
// Config: the process-wide configuration record, built once at start by New and read-only
// afterwards.
//
// KIV_CONFIG_FIELDS is the one list of the record's fields: the struct below, the option table
// (option_table.h), the file and environment lookup (config_loader.h) and the print-out
// (config_dump.h) are all made from it, so a field cannot be missing from any of them. One row
// per field, in the order of the record and of its print-out, each of one of three kinds:
//
//   OPTION(type, Field, "key", default, "help")  a field with an option of its own: the key is
//       the option's name, the field's key in the configuration file and, as KIV_ + the key in
//       upper case with '-' as '_', its environment variable (KIV_SNAPSHOT_LENGTH). The
//       default and help text are the option's.
//   SECRET(type, Field, "key", default, "help")  the same, for a value the print-out masks.
//   FIELD(type, Field, "key")  a field without an option of its key's name: the file fills it,
//       and the environment only where the file names the key. An empty key: the program
//       alone sets the field.
//
// Options that fill no field under their own name are listed apart in option_table.cpp.

#include <cstdint>
#include <string>

#include "base/duration.h"

// clang-format off
#define KIV_CONFIG_FIELDS(OPTION, SECRET, FIELD)                                                  \
  OPTION(bool, Live, "live", true, "Capture data in real time from a given interface")            \
  OPTION(std::string, Interface, "interface", "eth0", "Interface to get packets from")            \
  OPTION(std::int64_t, SnapshotLen, "snapshot-length", 8192, "Snapshot Length in bytes")          \
  OPTION(std::string, Filter, "filter", "tcp", "PCAP filter expression")                          \
  OPTION(bool, Promiscuous, "promiscuous", false, "Switch interface into promiscuous mode?")      \
  OPTION(std::string, NatsURL, "nats-url", "nats://127.0.0.1:4222", "The URL of the NATS server") \
  OPTION(std::string, NatsQueue, "nats-queue", "requests", "The NATS queue name")                 \
  OPTION(std::string, NatsUser, "nats-user", "", "The user for NATS authentication")              \
  SECRET(std::string, NatsPassword, "nats-password", "", "The password for NATS authentication")  \
  OPTION(std::string, NatsCA, "nats-ca", "/etc/dro-kiv/ca-chain.cert.pem",                        \
         "CA chain for NATS TLS")                                                                 \
  OPTION(bool, NatsJetStream, "nats-jetstream", false,                                            \
         "Publish through JetStream and keep each record until the stream acknowledges it")       \
  OPTION(base::Duration, SleepFor, "sleep", 0,                                                    \
         "Sleep this long between sending data (only when replaying a file)")                     \
  OPTION(std::string, RequestsFile, "requests", "", "CSV file containing requests (IP and URL)")  \
  OPTION(bool, UseXForwardedAsSource, "use-x-forwarded", false,                                   \
         "Use the IP address in X-Forwarded-For as source")                                       \
  OPTION(bool, UseVhostAsSource, "use-vhost-as-source", false, "Use the Vhost as source")         \
  OPTION(bool, Quiet, "quiet", false, "Be quiet")                                                 \
  OPTION(std::string, Protocol, "protocol", "http", "which protocol to parse: http or ajp13")     \
  OPTION(bool, Trace, "trace", false, "Trace the packet capturing")                               \
  OPTION(bool, TailPoll, "tail-poll", false,                                                      \
         "use file polling to detect file changes when tailing logrfiles")                        \
  OPTION(bool, TailEveryMatch, "tail-every-match", false,                                         \
         "Follow every file that matches a log pattern, not only the newest")                     \
  OPTION(std::string, StateDir, "state-dir", "",                                                 \
         "Keep how far every followed file was published here, to resume there after a restart") \
  OPTION(std::string, ApacheLog, "apache-log", "", "Parse an Apache Log file")                    \
  OPTION(std::string, ApacheReplay, "apache-replay", "",                                          \
         "Apache log file to replay into the system")                                             \
  OPTION(std::string, NginxLog, "nginx-log", "", "Nginx log file to tail")                        \
  OPTION(std::string, NginxLogFormat, "nginx-format", "", "The nginx log file format")            \
  OPTION(std::string, NginxReplay, "nginx-replay", "", "Replay this nginx logfile")               \
  OPTION(std::string, RegexpLog, "regexp-log", "",                                                \
         "list of files to parse with a given regular expression")                                \
  OPTION(std::string, RegexpLogPattern, "regexp-log-pattern", "",                                 \
         "the regexp with which to match the log file")                                           \
  OPTION(std::string, RegexpLogFields, "regexp-log-fields", "",                                   \
         "the field names for the parsed items")                                                  \
  OPTION(std::string, WebsphereCommerceReplay, "webspherecommerce-replay", "",                    \
         "Replay this Websphere Commerce logfile")                                                \
  OPTION(std::string, VelmoraReplay, "velmora-replay", "", "Replay a log file of the shop")       \
  OPTION(std::string, PhpLogCapture, "php-log-capture", "", "capture php log data")               \
  OPTION(std::string, SyslogListen, "syslog-listen", "",                                          \
         "Listen on this address and port for syslog messages (e.g. 0.0.0.0:4514)")               \
  OPTION(std::string, SyslogFormat, "syslog-format", "",                                          \
         "Parse this log format for syslog messages")                                             \
  OPTION(std::string, SyslogTLSCert, "syslog-tls-cert", "", "The TLS certificate to use")         \
  OPTION(std::string, SyslogTLSKey, "syslog-tls-key", "", "The TLS key to use")                   \
  OPTION(std::string, SyslogTLSClientCA, "syslog-tls-client-ca", "",                              \
         "CA bundle that syslog TLS clients' certificates must verify against")                   \
  OPTION(std::int64_t, SyslogUDPBufferSize, "syslog-udp-buffer-size", 8388608,                   \
         "Receive buffer of the syslog UDP socket in bytes")                                      \
  OPTION(std::int64_t, SyslogMaxConnections, "syslog-max-connections", 10000,                    \
         "Most syslog TCP/TLS connections at once; one more is closed at once")                   \
  OPTION(std::string, PcapReplay, "pcap-replay", "", "Replay this pcap/pcapng capture file")      \
  OPTION(std::int64_t, CaptureBufferSize, "capture-buffer-size", 16777216,                      \
         "Kernel capture buffer size in bytes (0 keeps libpcap's own size, 2 MiB)")               \
  OPTION(std::string, HostName, "hostname", "", "Override the captured hostname with this one")   \
  OPTION(std::string, MetricsListen, "metrics-listen", "",                                        \
         "Serve Prometheus metrics on GET /metrics at this host:port (empty: off)")               \
  OPTION(base::Duration, ReconnectToNatsAfter, "reconnect-to-nats-after", 0,                      \
         "reconnect to nats after this time periodically")                                        \
  /* Also set by --reset-live-cap-after when that is given on the command line. */                \
  FIELD(base::Duration, ResetLiveCaptureAfter, "reset-live-capture-after")                        \
  OPTION(bool, ShowVersion, "version", false, "Show version information")                         \
  FIELD(std::string, Version, "")
// clang-format on

namespace kiv::config {

struct Config {
#define KIV_CONFIG_MEMBER(type, Field, ...) type Field{};
  KIV_CONFIG_FIELDS(KIV_CONFIG_MEMBER, KIV_CONFIG_MEMBER, KIV_CONFIG_MEMBER)
#undef KIV_CONFIG_MEMBER

  friend bool operator==(const Config&, const Config&) = default;
};

// The version text of this release.
inline constexpr const char* kVersion = "0.2.8";

}  // namespace kiv::config
