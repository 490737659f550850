#pragma once
// The loop of every log-following source: the lines of its TailFiles handed to the source, a
// batch at a time, until a stop; then the lines the follower had already read, to the last.

#include <functional>
#include <stop_token>
#include <string_view>

#include "data/request.h"
#include "processor/follow/tail_files.h"

namespace kiv::processor {

// tail must have been started. Takes every block of lines waiting in tail's queue at once and
// gives each line to handle, in order, with where it ended in its file (the position its record
// carries), then calls flush (the source queues what it made of them): a busy log costs a
// wake-up per batch of lines, not per line. Once stop is requested, the
// follower takes no new input (TailFiles::Finish) and every line it had read is still handled; then
// the follower is stopped. handle or flush returning false (a queue was closed) moves on to the
// stopping part at once.
void HandleFollowedLines(
    TailFiles& tail, const std::stop_token& stop,
    const std::function<bool(std::string_view line, data::FilePosition end)>& handle,
    const std::function<bool()>& flush);

}  // namespace kiv::processor
