#include "processor/replay/nginx_log_replay.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/line_reader.h"
#include "base/sleep.h"
#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "processor/formats/nginx_line_handler.h"
#include "processor/log_pacing.h"

namespace kiv::processor {
namespace {

using Clock = std::chrono::system_clock;

// The longest line replayed; a longer one ends the replay as if the file ended before it.
constexpr std::size_t kMaxLine = 65535;

// Waits as the replay paces and gives the record's time. Before a wait it has the records
// handled so far queued (beforeWait), so that none waits for a later line's time.
class Pacing {
 public:
  Pacing(base::Duration sleep, std::stop_token stop, const std::function<bool()>& beforeWait)
      : sleep_(sleep), stop_(std::move(stop)), beforeWait_(beforeWait) {}

  std::optional<std::int64_t> operator()(std::int64_t logged) {
    // A pause of 1 ns or less counts as none: the replay then follows the logged times.
    if (sleep_ > base::Duration(1)) {
      if (!beforeWait_() || !base::SleepUntil(Clock::now() + sleep_, stop_)) return std::nullopt;
      return processor::NowNanos();
    }
    const std::int64_t due = pacing_.Due(logged);
    // A record due by a time the clock has already shown is due now: lines logged in the same
    // second cost one look at the clock, not one each.
    if (due > seen_) seen_ = processor::NowNanos();
    if (due > seen_) {
      const Clock::time_point at{
          std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(due))};
      if (!beforeWait_() || !base::SleepUntil(at, stop_)) return std::nullopt;
    } else if (stop_.stop_requested()) {
      return std::nullopt;
    }
    return due;
  }

 private:
  base::Duration sleep_;
  std::stop_token stop_;
  const std::function<bool()>& beforeWait_;
  processor::LogPacing pacing_;
  std::int64_t seen_ = std::numeric_limits<std::int64_t>::min();  // latest clock reading
};

// Handles the file's lines until its end, a stop or a failure.
base::Status replayLines(base::LineReader& reader, NginxLineHandler& handler,
                         const std::stop_token& stop, const std::string& path) {
  std::string_view line;
  while (!stop.stop_requested()) {
    switch (reader.Next(line)) {
      case base::LineReader::Result::kLine:
        if (!handler.Handle(line)) return {};
        break;
      case base::LineReader::Result::kError:
        return base::Fail(base::PathError("read", path, reader.Errno()));
      case base::LineReader::Result::kEnd:
      case base::LineReader::Result::kTooLong:
        return {};
    }
  }
  return {};
}

}  // namespace

NginxLogReplay::NginxLogReplay(std::string logFile, std::string logFormat)
    : logFile_(std::move(logFile)), logFormat_(std::move(logFormat)) {}

base::Status NginxLogReplay::Process(const config::Config& config, Channels& channels) {
  const std::stop_token stop = channels.Stop.get_token();
  base::UniqueFd fd(::open(logFile_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathError("open", logFile_, errno));
  std::function<bool()> flush = [] { return true; };  // the handler's, once it exists
  auto handler = NginxLineHandler::Build(logFormat_, NginxLineHandler::Mode::kReplay,
                                         Pacing(config.SleepFor, stop, flush), config, channels);
  if (!handler) return std::unexpected(handler.error());
  flush = [&h = *handler] { return h.Flush(); };

  base::LineReader reader(fd.get(), {.maxLine = kMaxLine, .dropCR = true, .lastLineAtEnd = true});
  auto status = replayLines(reader, *handler, stop, logFile_);
  handler->Flush();
  return status;
}

}  // namespace kiv::processor
