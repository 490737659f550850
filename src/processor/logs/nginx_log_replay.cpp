/*
 * Replays an nginx log file line by line, with each record held back either by a fixed pause or
 * until its logged time comes round. The line handler is given a Pacing object, which does the
 * waiting and supplies the record's time. The end of the file, a stop and a line that could not be
 * handled all end the replay without an error.
 */
#include "processor/logs/nginx_log_replay.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/line_reader.h"
#include "base/log_pacing.h"
#include "base/sleep.h"
#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "processor/logs/nginx_line_handler.h"

namespace kiv::processor {
namespace {

using Clock = std::chrono::system_clock;

// The longest line replayed; a longer one ends the replay as if the file ended before it.
constexpr std::size_t kMaxLine = 65535;

// Waits as the replay paces and gives the record's time.
class Pacing {
 public:
  Pacing(base::Duration sleep, std::stop_token stop) : sleep_(sleep), stop_(std::move(stop)) {}

  // An empty result means that a stop ended the wait.
  std::optional<std::int64_t> operator()(std::int64_t logged) {
    const std::int64_t now = base::NowNanos();
    const std::int64_t due = pacing_.Due(logged);
    // A pause of 1 ns or less counts as none: the replay then follows the logged times.
    if (sleep_ > base::Duration(1)) {
      // With a fixed pause the logged time plays no part: the record gets the clock time read
      // after the pause.
      if (!base::SleepUntil(Clock::now() + sleep_, stop_)) return std::nullopt;
      return base::NowNanos();
    }
    if (due > now) {
      const Clock::time_point at{
          std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(due))};
      if (!base::SleepUntil(at, stop_)) return std::nullopt;
    } else if (stop_.stop_requested()) {
      // A record already due does not sleep, so a stop has to be looked for here.
      return std::nullopt;
    }
    // The due time, not the current one, so that a late wake-up does not distort the logged
    // distances between records.
    return due;
  }

 private:
  base::Duration sleep_;
  std::stop_token stop_;
  base::LogPacing pacing_;
};

}  // namespace

NginxLogReplay::NginxLogReplay(std::string logFile, std::string logFormat)
    : logFile_(std::move(logFile)), logFormat_(std::move(logFormat)) {}

base::Status NginxLogReplay::Process(const config::Config& config, Channels& channels) {
  const std::stop_token stop = channels.Stop.get_token();
  // Opened before the handler is built, so a file that cannot be opened is reported ahead of a bad
  // format.
  base::UniqueFd fd(::open(logFile_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathError("open", logFile_, errno));
  auto handler = NginxLineHandler::Build(logFormat_, NginxLineHandler::Mode::kReplay,
                                         Pacing(config.SleepFor, stop), config, channels);
  if (!handler) return std::unexpected(handler.error());

  // The reader borrows the descriptor; fd is declared earlier and so closes after the reader is
  // gone.
  base::LineReader reader(fd.get(), {.maxLine = kMaxLine, .dropCR = true, .lastLineAtEnd = true});
  std::string_view line;
  while (!stop.stop_requested()) {
    switch (reader.Next(line)) {
      case base::LineReader::Result::kLine:
        if (!handler->Handle(line)) return {};
        break;
      case base::LineReader::Result::kError:
        return base::Fail(base::PathError("read", logFile_, reader.Errno()));
      case base::LineReader::Result::kEnd:
      case base::LineReader::Result::kTooLong:
        return {};
    }
  }
  return {};
}

}  // namespace kiv::processor
