#include "processor/follow/tail_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/glob.h"
#include "base/sleep.h"
#include "base/sys_error.h"
#include "processor/follow/file_follower.h"
#include "processor/follow/local_time.h"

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

// A file, whatever its name: device and inode number.
using FileId = std::pair<dev_t, ino_t>;

// A regular file that matches a pattern.
struct Match {
  std::string name;
  FileId id;
  struct timespec mtime;
};

bool laterThan(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The regular files that match pattern, in match order, but for ".gz" files; errors are
// reported. nullopt when the pattern is malformed.
std::optional<std::vector<Match>> matchFiles(const std::string& pattern, Channels& channels,
                                             const std::stop_token& stop) {
  auto names = base::Glob(pattern);
  if (!names) {
    channels.ErrorChan.Send(
        base::Error(fmt::format("glob error for {}: {}", pattern, names.error().text)), stop);
    return std::nullopt;
  }
  std::vector<Match> matches;
  for (auto& name : *names) {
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
    matches.push_back({std::move(name), {st.st_dev, st.st_ino}, st.st_mtim});
  }
  return matches;
}

// The newest of matches; ties keep the earlier one, and nothing from before 1970 counts. A file
// once followed that now has another name than current has been rotated away or replaced: it
// is never chosen again.
const Match* newest(const std::vector<Match>& matches, const std::string& current,
                    const std::set<FileId>& followed) {
  const Match* chosen = nullptr;
  struct timespec chosenTime {};
  for (const auto& m : matches) {
    if (m.name != current && followed.contains(m.id)) continue;
    if (laterThan(m.mtime, chosenTime)) {
      chosen = &m;
      chosenTime = m.mtime;
    }
  }
  return chosen;
}

// A line too long to be kept is input the source rejects: one error per line.
// A skipped line is rejected input: counted, and written within the bound on such entries.
void sendSkipped(Channels& channels, const std::string& path, const std::stop_token& stop) {
  channels.Reject(base::Error(fmt::format("line longer than {} bytes skipped in {}",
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

// What discovery knows of one pattern.
struct TailFiles::Pattern {
  std::string current;         // the name followed; empty for none
  std::unique_ptr<Tail> tail;  // the follower on it, once one was started
  // The files that matched at the first pass: they were there before, and are read from their
  // end when chosen. Every other file is new, and read whole.
  std::set<FileId> before;
  // The files chosen or found under the followed name: the follower reads them.
  std::set<FileId> followed;

  // Takes note of this pass's matches (nullopt: the pattern is malformed); files that match no
  // more are forgotten, so that a reused inode counts as a new file.
  void remember(const std::optional<std::vector<Match>>& matches, bool firstPass) {
    if (!matches) return;
    std::set<FileId> now;
    for (const auto& m : *matches) {
      now.insert(m.id);
      if (m.name == current) followed.insert(m.id);
    }
    if (firstPass) before = now;
    std::erase_if(before, [&](const FileId& id) { return !now.contains(id); });
    std::erase_if(followed, [&](const FileId& id) { return !now.contains(id); });
  }

  // When the newest file changes to chosen: the other new files that are newer than the file
  // followed so far. They came and were left for a newer one between two passes (a server
  // that starts a new file every second), so they are read whole as well; oldest first.
  std::vector<const Match*> passedOver(const std::vector<Match>& matches,
                                       const Match* chosen) const {
    struct timespec since {};
    for (const auto& m : matches) {
      if (m.name == current) since = m.mtime;
    }
    std::vector<const Match*> out;
    for (const auto& m : matches) {
      if (&m == chosen || m.name == current || before.contains(m.id) || followed.contains(m.id)) {
        continue;
      }
      if (laterThan(m.mtime, since)) out.push_back(&m);
    }
    std::sort(out.begin(), out.end(),
              [](const Match* a, const Match* b) { return laterThan(b->mtime, a->mtime); });
    return out;
  }
};

void TailFiles::tailFiles(std::stop_token stop, const std::vector<std::string>& patterns, bool poll,
                          Channels& channels) {
  const auto detection = poll ? FileFollower::Detection::kPoll : FileFollower::Detection::kNotify;
  std::map<std::string, Pattern> known;
  // Replaced tails whose follower may still hand over lines.
  std::vector<std::unique_ptr<Tail>> retired;
  const auto startTail = [&](const std::string& name,
                             FileFollower::From from) -> std::unique_ptr<Tail> {
    auto follower = FileFollower::Start(name, detection, from);
    if (!follower) {
      channels.ErrorChan.Send(
          base::Error(fmt::format("tail error {}: {}", name, follower.error().text)), stop);
      return nullptr;
    }
    auto tail = std::make_unique<Tail>();
    tail->follower = std::move(*follower);
    tail->forwarder =
        std::jthread([this, t = tail.get(), &channels, abandon = abandon_.get_token()] {
          forward(*t, channels, abandon);
        });
    return tail;
  };

  for (bool firstPass = true; !stop.stop_requested(); firstPass = false) {
    std::erase_if(retired, [](const auto& t) { return t->forwarded.load(); });
    for (const auto& pattern : patterns) {
      if (stop.stop_requested()) break;
      Pattern& p = known[pattern];
      const auto matches = matchFiles(pattern, channels, stop);
      p.remember(matches, firstPass);
      const Match* chosen = matches ? newest(*matches, p.current, p.followed) : nullptr;
      const std::string name = chosen ? chosen->name : std::string();
      if (name == p.current) continue;
      const auto between = chosen ? p.passedOver(*matches, chosen) : std::vector<const Match*>();

      channels.InfoChan.Send(fmt::format("new tail for {}: {} ({})\n", pattern, name,
                                         FormatLocalTime(chosen ? chosen->mtime : timespec{})),
                             stop);
      p.current = name;
      if (chosen) p.followed.insert(chosen->id);
      if (p.tail) {
        // A rotation takes the name away until the server reopens its log, which may take a
        // while. The follower still reads the file moved away and waits for the name; when it
        // comes back, the follower reads the new file from its start.
        if (!chosen || (name == p.tail->follower->Path() && !p.tail->forwarded)) continue;
        // The server may still write a little to the file it leaves: read on until it is quiet.
        p.tail->follower->Release("replaced by new file");
        retired.push_back(std::move(p.tail));
      }
      // With every match gone there is nothing new to follow until a file matches again.
      if (!chosen) continue;

      // Files that came and were left for a newer one between two passes: read whole, and let
      // go once quiet.
      for (const Match* m : between) {
        p.followed.insert(m->id);
        if (auto tail = startTail(m->name, FileFollower::From::kBeginning)) {
          tail->follower->Release("replaced by new file");
          retired.push_back(std::move(tail));
        }
      }
      // A file that came after the start is read whole: its first lines were written before
      // this pass found it.
      p.tail = startTail(name, p.before.contains(chosen->id) ? FileFollower::From::kEnd
                                                             : FileFollower::From::kBeginning);
    }
    base::SleepFor(kDiscoveryInterval, stop);
  }

  // Every follower hands over what it had read; then no line can come any more.
  for (auto& [pattern, p] : known) {
    if (p.tail) p.tail->follower->Stop("tailing stopped");
  }
  for (auto& tail : retired) tail->follower->Stop("tailing stopped");
  known.clear();
  retired.clear();
  lineChan_.Close();
}

}  // namespace kiv::processor
