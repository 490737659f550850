#pragma once
// Running the kiv binary in a test: a working folder with a configuration file that points at
// the test's nats-server, and the command line around it.

#include <map>
#include <string>
#include <vector>

#include "nats_server.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace kiv::testing {

// Writes dir/dro-kiv.json naming the server's URL, its CA (or "" for a plain connection),
// the subject and, when the server has them, the user and password; extra keys are added as
// given (values are JSON texts, e.g. "\"x\"" or "true"). Returns what runs build/kiv
// in dir with args. The configuration file is found in the working folder.
ProcessSpec KivSpec(const TempDir& dir, const NatsServer& server, const std::string& subject,
                    const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extraKeys = {},
                    const NatsServerOptions& auth = {});

// A request list of n lines ("192.0.2.1 /item?id=<i>"), for replays with --requests.
std::string RequestList(int n);

// How often needle occurs in text (kiv's output, say).
int CountOf(const std::string& text, const std::string& needle);

}  // namespace kiv::testing
