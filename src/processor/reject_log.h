#pragma once
// RejectLog: the bound on error entries about rejected input (a packet, a line, a post, a
// message). A garbage flood must not flood the host's journal, nor make the source wait for
// the logger entry by entry: in any one second at most kEntriesPerSecond rejects are written,
// and those beyond are only counted; once that second is over, one summary entry tells how
// many more there were ("12,345 more packets rejected in the last second"). Every reject is
// counted on the metrics page, written or not.
//
// A second starts with the first reject after the previous one ended. The error logger asks
// for the summary once a second (TakeSummary); rejects that come later than that find the
// ended second themselves and keep its count for the next summary. Shared by the source's
// threads; one lock guards the counts.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kiv::processor {

class RejectLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kEntriesPerSecond = 100;

  // What the source's inputs are called in the summary: "packets", "lines", "posts" ...
  void SetNoun(std::string noun);

  // Counts one rejected input; true when its entry may be written.
  bool Admit() { return Admit(Clock::now()); }
  bool Admit(Clock::time_point now);

  // The summary of the rejects that were only counted, once their second is over; nothing
  // when there were none. At the end of a source, pass Clock::time_point::max() to have the
  // current second taken as over.
  std::optional<std::string> TakeSummary() { return TakeSummary(Clock::now()); }
  std::optional<std::string> TakeSummary(Clock::time_point now);

 private:
  // Ends the current second when it is over at now, keeping its uncounted rejects.
  void closeSecondLocked(Clock::time_point now);

  std::mutex mu_;  // guards everything below
  std::string noun_ = "inputs";
  std::optional<Clock::time_point> secondStart_;  // none: no reject since the last second ended
  std::uint32_t inSecond_ = 0;                    // rejects in the current second
  std::uint64_t untoldCurrent_ = 0;               // rejects beyond the bound in the current second
  std::uint64_t untoldEnded_ = 0;  // the same of seconds that ended, not yet summed up
};

// "12,345 more packets rejected in the last second".
std::string RejectSummary(std::uint64_t count, const std::string& noun);

}  // namespace kiv::processor
