#pragma once
// --check-config: reports every problem of a loaded configuration without starting anything:
// keys of the file that kiv does not know, values that do not convert, the source the
// configuration selects and what that source would read or listen on, the NATS CA file and the
// metrics address. No capture is opened and nothing is connected to.

#include "config/config_loader.h"

namespace kiv::cmd {

// Writes the configuration print-out, the findings and a closing line to standard output.
// Returns the exit status: 0 when nothing was found that is an error, 1 otherwise.
// loaded must hold a Config.
int CheckConfig(const config::LoadResult& loaded);

}  // namespace kiv::cmd
