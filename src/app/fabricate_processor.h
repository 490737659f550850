#pragma once
// The choice of the one source, by a fixed order of precedence over the configuration.

#include <expected>
#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "processor/channels.h"
#include "processor/processor.h"

namespace kiv::app {

// The source the configuration selects (the first rule that applies), nullptr when none does,
// or the error that building it gave (fatal for the caller).
std::expected<std::unique_ptr<processor::Processor>, base::Error> fabricateProcessor(
    const config::Config& config, processor::Channels& channels);

// The fatal text when no option selects a source.
extern const char* const kNoSourceMessage;

}  // namespace kiv::app
