#pragma once
// The loop of every log-following source: its TailFiles started on the source's patterns, and
// every line handled on the follower's task that read it, until a stop; then the lines the
// follower had already read, to the last.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "data/request.h"
#include "processor/channels.h"
#include "processor/follow/tail_files.h"

namespace kiv::processor {

// Starts tail on patterns (TailFiles::Start) and gives every line it reads to handle, with
// where the line ended in its file (the position its record carries), then, after each block of
// lines, calls flush (the source queues what it made of them). handle and flush run on the
// follower's tasks, one call at a time, so a source needs no lock of its own; the lines of one
// file come in order. A line is thus matched and encoded on the core that read it, and a busy
// log costs a hand-over per block of lines, not per line. Returns once stop is requested: the
// follower then takes no new input (TailFiles::Finish), every line it had read is still handled,
// and the follower is stopped. handle or flush returning false (a queue was closed) moves on to
// the stopping part at once, and no line is handled after that.
void FollowLines(TailFiles& tail, std::vector<std::string> patterns, const config::Config& config,
                 Channels& channels,
                 const std::function<bool(std::string_view line, data::FilePosition end)>& handle,
                 const std::function<bool()>& flush);

}  // namespace kiv::processor
