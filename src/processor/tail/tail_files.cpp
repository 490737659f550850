#include "processor/tail/tail_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "base/glob.h"
#include "base/sleep.h"
#include "base/sys_error.h"
#include "processor/tail/file_follower.h"
#include "processor/tail/local_time.h"

namespace kiv::processor {

// One followed file: its follower and the forwarding task, on which the follower reads.
struct TailFiles::Tail {
  std::unique_ptr<FileFollower> follower;
  std::atomic<bool> forwarded{false};  // the forwarding task has ended
  // Declared last: joined before the follower goes. It ends once the follower's stream has
  // ended or lineChan was abandoned.
  std::jthread forwarder;
};

namespace {

bool laterThan(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A line too long to be kept is input the source rejects: one error per line.
void sendSkipped(Channels& channels, const std::string& path, const std::stop_token& stop) {
  channels.ErrorChan.Send(base::Error(fmt::format("line longer than {} bytes skipped in {}",
                                                  FileFollower::kMaxLine, path)),
                          stop);
}

}  // namespace

void TailFiles::Start(std::vector<std::string> patterns, const config::Config& config,
                      Channels& channels) {
  discovery_ = std::jthread(
      [this, patterns = std::move(patterns), poll = config.TailPoll,
       &channels](std::stop_token stop) { tailFiles(std::move(stop), patterns, poll, channels); });
}

void TailFiles::Finish() {
  if (!discovery_.joinable()) {
    lineChan_.Close();
    return;
  }
  discovery_.request_stop();
}

void TailFiles::Stop() {
  abandon_.request_stop();
  discovery_.request_stop();
  if (discovery_.joinable()) discovery_.join();
  lineChan_.Close();
}

void TailFiles::forward(Tail& tail, Channels& channels, const std::stop_token& abandon) {
  FileFollower& follower = *tail.follower;
  std::size_t skipped = 0;  // reported so far
  const auto reportSkipped = [&] {
    for (; skipped < follower.Skipped(); ++skipped) {
      sendSkipped(channels, follower.Path(), abandon);
    }
  };
  std::string block;
  while (follower.NextBlock(block, blockLines_)) {
    reportSkipped();
    if (block.empty()) continue;
    const std::size_t size = block.size();
    if (!lineChan_.Send(std::move(block), abandon)) break;
    // The next look at a busy file finds about as much.
    block = std::string();
    block.reserve(std::min(size, kBlockReserve));
  }
  reportSkipped();
  tail.forwarded = true;
}

void TailFiles::tailFiles(std::stop_token stop, const std::vector<std::string>& patterns, bool poll,
                          Channels& channels) {
  const auto detection = poll ? FileFollower::Detection::kPoll : FileFollower::Detection::kNotify;
  std::map<std::string, std::string> current;
  std::map<std::string, std::unique_ptr<Tail>> followers;
  // Replaced tails whose follower may still hand over lines it had read.
  std::vector<std::unique_ptr<Tail>> retired;

  while (!stop.stop_requested()) {
    std::erase_if(retired, [](const auto& t) { return t->forwarded.load(); });
    for (const auto& pattern : patterns) {
      if (stop.stop_requested()) break;
      auto names = base::Glob(pattern);
      if (!names) {
        channels.ErrorChan.Send(
            base::Error(fmt::format("glob error for {}: {}", pattern, names.error().text)), stop);
      }

      // The newest match; ties keep the earlier name, and nothing from before 1970 counts.
      const std::vector<std::string> none;
      std::string chosen;
      struct timespec chosenTime {};
      for (const auto& name : names ? *names : none) {
        if (endsWith(name, ".gz")) continue;
        struct stat st;
        if (::stat(name.c_str(), &st) != 0) {
          channels.ErrorChan.Send(base::Error(fmt::format("stat error {} - {}: {}", pattern, name,
                                                          base::PathError("stat", name, errno))),
                                  stop);
          continue;
        }
        // A directory has no lines, and opening a named pipe or socket would wait or fail.
        if (!S_ISREG(st.st_mode)) continue;
        if (laterThan(st.st_mtim, chosenTime)) {
          chosen = name;
          chosenTime = st.st_mtim;
        }
      }
      if (chosen == current[pattern]) continue;

      channels.InfoChan.Send(
          fmt::format("new tail for {}: {} ({})\n", pattern, chosen, FormatLocalTime(chosenTime)),
          stop);
      current[pattern] = chosen;
      if (auto it = followers.find(pattern); it != followers.end()) {
        // A rotation takes the name away until the server reopens its log, which may take a
        // while. The follower still reads the file moved away and waits for the name; when it
        // comes back, the follower reads the new file from its start. A new follower would
        // start at its end and lose what was written before this pass.
        const Tail& tail = *it->second;
        if (chosen.empty() || (chosen == tail.follower->Path() && !tail.forwarded)) continue;
        it->second->follower->Stop("replaced by new file");
        retired.push_back(std::move(it->second));
        followers.erase(it);
      }
      // With every match gone there is nothing new to follow until a file matches again.
      if (chosen.empty()) continue;

      auto follower = FileFollower::Start(chosen, detection);
      if (!follower) {
        channels.ErrorChan.Send(
            base::Error(fmt::format("tail error {}: {}", chosen, follower.error().text)), stop);
        continue;
      }
      auto tail = std::make_unique<Tail>();
      tail->follower = std::move(*follower);
      tail->forwarder =
          std::jthread([this, t = tail.get(), &channels, abandon = abandon_.get_token()] {
            forward(*t, channels, abandon);
          });
      followers[pattern] = std::move(tail);
    }
    base::SleepFor(kDiscoveryInterval, stop);
  }

  // Every follower hands over what it had read; then no line can come any more.
  for (auto& [pattern, tail] : followers) tail->follower->Stop("tailing stopped");
  for (auto& tail : retired) tail->follower->Stop("tailing stopped");
  followers.clear();
  retired.clear();
  lineChan_.Close();
}

}  // namespace kiv::processor
