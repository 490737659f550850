#pragma once
// kiv-sub --top: a live view of the subject instead of JSON lines. Every second it shows the
// record rates and the most frequent hosts, URL paths, client addresses, methods and user
// agents of the last minute (TrafficWindow, RenderTop): on the terminal through ncurses, where
// q quits, or, when standard output is no terminal, as one plain summary a second (the same
// lines without the empty rows of the tables) followed by an empty line, and once more when it
// ends.

#include <atomic>

#include "nats_subscription.h"
#include "sub_options.h"

namespace kiv::sub {

// Runs until interrupted becomes true, q is typed, or --count messages have arrived. Returns
// the exit status: 0, or 1 when receiving fails.
int RunTop(const SubOptions& options, NatsSubscription& subscription,
           const std::atomic<bool>& interrupted);

}  // namespace kiv::sub
