/*
 * Splits rejects into those that may be logged and those only counted. Admit and TakeSummary both
 * first close a second that has run out, under the same lock, so its surplus moves to the ended
 * count once, whichever call comes first.
 */
#include "processor/reject_log.h"

#include <fmt/format.h>

#include <utility>

#include "base/metrics.h"

namespace kiv::processor {

void RejectLog::SetNoun(std::string noun) {
  std::lock_guard lock(mu_);
  noun_ = std::move(noun);
}

void RejectLog::closeSecondLocked(Clock::time_point now) {
  if (!secondStart_ || now - *secondStart_ < std::chrono::seconds(1)) return;
  secondStart_.reset();
  inSecond_ = 0;
  // Added, not assigned: several seconds may end before a summary is taken, and their counts then
  // merge into one.
  untoldEnded_ += std::exchange(untoldCurrent_, 0);
}

bool RejectLog::Admit(Clock::time_point now) {
  base::Metrics::Get().Rejected.Add();
  std::lock_guard lock(mu_);
  closeSecondLocked(now);
  if (!secondStart_) secondStart_ = now;
  if (inSecond_ < kEntriesPerSecond) {
    ++inSecond_;
    return true;
  }
  ++untoldCurrent_;
  return false;
}

std::optional<std::string> RejectLog::TakeSummary(Clock::time_point now) {
  std::lock_guard lock(mu_);
  closeSecondLocked(now);
  if (untoldEnded_ == 0) return std::nullopt;
  return RejectSummary(std::exchange(untoldEnded_, 0), noun_);
}

std::string RejectSummary(std::uint64_t count, const std::string& noun) {
  // Thousands grouped with commas, whatever the locale: the entry reads the same everywhere.
  std::string digits = fmt::format("{}", count);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left divide by three: in 12345 that is i = 2, giving
    // 12,345.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return fmt::format("{} more {} rejected in the last second", grouped, noun);
}

}  // namespace kiv::processor
