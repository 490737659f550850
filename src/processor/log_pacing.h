#pragma once
// The wall clock in nanoseconds, and the pacing of the log replays by the logged times: the first
// record that gets this far is due at once, every later one at its logged distance from the first.
// Records already due go at once; they are never reordered. Times are nanoseconds since the Unix
// epoch; sums and differences stop at the ends of the 64-bit range instead of wrapping, since
// logged times may lie centuries away. One object per replay, used by its thread only.

#include <cstdint>
#include <optional>
#include <stop_token>

namespace kiv::processor {

// The wall-clock time now.
std::int64_t NowNanos();

class LogPacing {
 public:
  // The replay time of a record logged at `logged`; the first call fixes the distance between
  // logged and replay times.
  std::int64_t Due(std::int64_t logged);

 private:
  std::optional<std::int64_t> offset_;  // replay time minus logged time
};

// Waits until the wall clock reaches due; false when stop was requested first (or already).
bool WaitUntilNanos(std::int64_t due, const std::stop_token& stop);

// seconds * 10^9, held at the ends of the range.
std::int64_t SecondsToNanos(std::int64_t seconds);

}  // namespace kiv::processor
