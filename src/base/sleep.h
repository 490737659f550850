#pragma once
// Waiting that ends early on a stop request: pacing of replays, ticks of periodic tasks.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kiv::base {

// Waits until deadline (of any clock); false when stop was requested first (or already).
template <typename Clock, typename Dur>
bool SleepUntil(std::chrono::time_point<Clock, Dur> deadline, const std::stop_token& stop) {
  // Nothing ever notifies cv: the wait ends at the deadline or through the stop callback.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

// Waits for d (nothing when d is not positive); false when stop was requested first.
inline bool SleepFor(std::chrono::nanoseconds d, const std::stop_token& stop) {
  if (d <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
  return SleepUntil(std::chrono::steady_clock::now() + d, stop);
}

}  // namespace kiv::base
