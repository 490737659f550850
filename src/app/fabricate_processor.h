#pragma once
// The choice of the one source, by a fixed order of precedence over the configuration. The
// order is one table (SourceRules): the start builds the source of the first rule that applies,
// and the configuration check names it and checks what it would open.

#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "processor/channels.h"
#include "processor/processor.h"

namespace kiv::app {

enum class Source {
  kRequests,
  kRegexpLog,
  kApacheReplay,
  kNginxReplay,
  kApacheLog,
  kNginxLog,
  kWebsphereCommerceReplay,
  kVelmoraReplay,
  kPhpLogCapture,
  kSyslogListen,
  kPcapReplay,
  kLive,
};

struct SourceRule {
  Source source;
  // The option that names the source, as the metrics page shows it: "nginx-log".
  std::string_view option;
  // What must be set for the rule to apply: "nginx-log with nginx-format".
  std::string_view selectedBy;
  bool (*applies)(const config::Config& config);
};

// The rules in order of precedence.
std::span<const SourceRule> SourceRules();

// The first rule that applies to config; null when none does.
const SourceRule* chooseSource(const config::Config& config);

// Whether the records of the source that config chooses can wait for NATS: all but live
// capture's, whose packets go on whether anyone reads them or not.
bool SourceCanWait(const config::Config& config);

// The source the configuration selects (the first rule that applies), nullptr when none does,
// or the error that building it gave (fatal for the caller).
std::expected<std::unique_ptr<processor::Processor>, base::Error> fabricateProcessor(
    const config::Config& config, processor::Channels& channels);

// The fatal text when no option selects a source.
extern const char* const kNoSourceMessage;

}  // namespace kiv::app
