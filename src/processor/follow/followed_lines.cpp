#include "processor/follow/followed_lines.h"

#include <condition_variable>
#include <mutex>

#include "processor/follow/line_sink.h"

namespace kiv::processor {
namespace {

// Handles each block on the task that hands it over, one block at a time.
class LineHandling : public LineSink {
 public:
  using Handle = std::function<bool(std::string_view line, data::FilePosition end)>;

  LineHandling(const Handle& handle, const std::function<bool()>& flush)
      : handle_(handle), flush_(flush) {}

  // The handling's own sends wait for room in ReqChan until the publisher takes the records:
  // a line taken from a file is published even after a stop, so abandon is not looked at.
  bool Take(LineBlock&& block, const std::stop_token& /*abandon*/) override {
    std::lock_guard lock(mu_);
    if (failed_) return false;
    std::size_t at = 0;
    std::size_t run = 0;
    std::string_view line;
    for (std::size_t from = at; NextLineOfBlock(block.lines, at, line); from = at) {
      if (!handle_(line, block.EndOf(from, at, run))) return fail();
    }
    return flush_() || fail();
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  // Waits until stop is requested, the sink is closed or a line could not be handled; true
  // unless a line could not be handled.
  bool AwaitStop(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, stop, [&] { return closed_ || failed_; });
    return !failed_;
  }

  // Waits until the sink is closed or a line could not be handled.
  void AwaitClose() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || failed_; });
  }

 private:
  // Under mu_.
  bool fail() {
    failed_ = true;
    changed_.notify_all();
    return false;
  }

  const Handle& handle_;
  const std::function<bool()>& flush_;
  std::mutex mu_;  // one block handled at a time; guards the flags below
  std::condition_variable_any changed_;
  bool closed_ = false;
  bool failed_ = false;  // a line could not be handled: no more are
};

}  // namespace

void FollowLines(TailFiles& tail, std::vector<std::string> patterns, const config::Config& config,
                 Channels& channels,
                 const std::function<bool(std::string_view line, data::FilePosition end)>& handle,
                 const std::function<bool()>& flush) {
  LineHandling lines(handle, flush);
  tail.Start(std::move(patterns), config, channels, lines);
  // Stopping: no new input, but every line already read is handled.
  if (lines.AwaitStop(channels.Stop.get_token())) {
    tail.Finish();
    lines.AwaitClose();
  }
  tail.Stop();
}

}  // namespace kiv::processor
