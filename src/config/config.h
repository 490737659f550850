#pragma once
// Config: the process-wide configuration record, built once at start by New and read-only
// afterwards. Fields, their keys and defaults are in the option table of option_table.h.

#include <cstdint>
#include <string>

#include "base/duration.h"

namespace kiv::config {

struct Config {
  bool Live = false;
  std::string Interface;
  std::int64_t SnapshotLen = 0;
  std::string Filter;
  bool Promiscuous = false;
  std::string NatsURL;
  std::string NatsQueue;
  std::string NatsUser;
  std::string NatsPassword;
  std::string NatsCA;
  bool NatsJetStream = false;
  base::Duration SleepFor{0};
  std::string RequestsFile;
  bool UseXForwardedAsSource = false;
  bool UseVhostAsSource = false;
  bool Quiet = false;
  std::string Protocol;
  bool Trace = false;
  bool TailPoll = false;
  std::string ApacheLog;
  std::string ApacheReplay;
  std::string NginxLog;
  std::string NginxLogFormat;
  std::string NginxReplay;
  std::string RegexpLog;
  std::string RegexpLogPattern;
  std::string RegexpLogFields;
  std::string WebsphereCommerceReplay;
  std::string VelmoraReplay;
  std::string PhpLogCapture;
  std::string SyslogListen;
  std::string SyslogFormat;
  std::string SyslogTLSCert;
  std::string SyslogTLSKey;
  std::string SyslogTLSClientCA;
  std::string PcapReplay;
  std::int64_t CaptureBufferSize = 0;
  std::string HostName;
  std::string MetricsListen;
  base::Duration ReconnectToNatsAfter{0};
  base::Duration ResetLiveCaptureAfter{0};
  bool ShowVersion = false;
  std::string Version;
};

// The version text of this release.
inline constexpr const char* kVersion = "0.2.8";

}  // namespace kiv::config
