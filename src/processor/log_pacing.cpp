/*
 * Converts between logged times and replay times and waits on the wall clock, with arithmetic that
 * saturates at the ends of the range.
 */
#include "processor/log_pacing.h"

#include <chrono>
#include <limits>

#include "base/sleep.h"

namespace kiv::processor {
namespace {

using Clock = std::chrono::system_clock;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t addSaturated(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which end
  // was passed.
  return b > 0 ? kMax : kMin;
}

std::int64_t subSaturated(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? kMax : kMin;
}

}  // namespace

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::int64_t LogPacing::Due(std::int64_t logged) {
  // If the first record was logged at 1000 and now is 5000, the offset is 4000, and a record
  // logged at 1300 is due at 5300.
  if (!offset_) offset_ = subSaturated(NowNanos(), logged);
  return addSaturated(logged, *offset_);
}

bool WaitUntilNanos(std::int64_t due, const std::stop_token& stop) {
  // The wall clock is the one the logged times are on; a step of it moves the waits too.
  const Clock::time_point at{
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(due))};
  return base::SleepUntil(at, stop);
}

std::int64_t SecondsToNanos(std::int64_t seconds) {
  std::int64_t out;
  if (!__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &out)) return out;
  return seconds > 0 ? kMax : kMin;
}

}  // namespace kiv::processor
