#pragma once
// The source part of --check-config: which source the configuration selects and why (the
// order of app::SourceRules, the one the start uses), options that name a source that is not
// used, and what the selected source would read, compile and listen on. Nothing is opened but
// files for reading: no capture, no socket.

#include "check_report.h"
#include "config/config.h"

namespace kiv::cmd {

void CheckSource(const config::Config& config, CheckReport& report);

}  // namespace kiv::cmd
