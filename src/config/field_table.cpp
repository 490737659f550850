#include "config/field_table.h"

#include <vector>

namespace kiv::config {
namespace {

#define KIV_FIELD(name) \
  FieldInfo { #name, &Config::name }

std::vector<FieldInfo> makeFields() {
  return {
      KIV_FIELD(Live),
      KIV_FIELD(Interface),
      KIV_FIELD(SnapshotLen),
      KIV_FIELD(Filter),
      KIV_FIELD(Promiscuous),
      KIV_FIELD(NatsURL),
      KIV_FIELD(NatsQueue),
      KIV_FIELD(NatsUser),
      KIV_FIELD(NatsPassword),
      KIV_FIELD(NatsCA),
      KIV_FIELD(NatsJetStream),
      KIV_FIELD(SleepFor),
      KIV_FIELD(RequestsFile),
      KIV_FIELD(UseXForwardedAsSource),
      KIV_FIELD(UseVhostAsSource),
      KIV_FIELD(Quiet),
      KIV_FIELD(Protocol),
      KIV_FIELD(Trace),
      KIV_FIELD(TailPoll),
      KIV_FIELD(ApacheLog),
      KIV_FIELD(ApacheReplay),
      KIV_FIELD(NginxLog),
      KIV_FIELD(NginxLogFormat),
      KIV_FIELD(NginxReplay),
      KIV_FIELD(RegexpLog),
      KIV_FIELD(RegexpLogPattern),
      KIV_FIELD(RegexpLogFields),
      KIV_FIELD(WebsphereCommerceReplay),
      KIV_FIELD(VelmoraReplay),
      KIV_FIELD(PhpLogCapture),
      KIV_FIELD(SyslogListen),
      KIV_FIELD(SyslogFormat),
      KIV_FIELD(SyslogTLSCert),
      KIV_FIELD(SyslogTLSKey),
      KIV_FIELD(SyslogTLSClientCA),
      KIV_FIELD(PcapReplay),
      KIV_FIELD(CaptureBufferSize),
      KIV_FIELD(HostName),
      KIV_FIELD(MetricsListen),
      KIV_FIELD(ReconnectToNatsAfter),
      KIV_FIELD(ResetLiveCaptureAfter),
      KIV_FIELD(ShowVersion),
      KIV_FIELD(Version),
  };
}

#undef KIV_FIELD

}  // namespace

std::span<const FieldInfo> Fields() {
  static const std::vector<FieldInfo> fields = makeFields();
  return fields;
}

std::string_view FieldName(const FieldRef& ref) {
  if (std::holds_alternative<std::monostate>(ref)) return {};
  for (const FieldInfo& info : Fields()) {
    if (info.field == ref) return info.name;
  }
  return {};
}

}  // namespace kiv::config
