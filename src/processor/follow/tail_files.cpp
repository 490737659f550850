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
#include "processor/follow/every_match_tail.h"
#include "processor/follow/file_follower.h"
#include "processor/follow/local_time.h"
#include "processor/follow/resume_plan.h"

namespace kiv::processor {

// One followed file: its follower and the forwarding task, on which the follower reads.
struct TailFiles::Tail {
  std::string pattern;  // the pattern it was started for
  std::unique_ptr<FileFollower> follower;
  std::atomic<bool> forwarded{false};  // the forwarding task has ended
  // Declared last: joined before the follower goes. It ends once the follower's stream has
  // ended or the sink was abandoned.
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

// What a forwarding task tells the checkpoint keeper about the files of its follower: each file
// once, as it is first seen, from where it is read; and each file let go. Silent without a
// keeper.
class Announcer {
 public:
  Announcer(CheckpointKeeper* keeper, const std::string& pattern, const std::string& name,
            const std::stop_token& abandon)
      : notices_(keeper ? &keeper->Notices() : nullptr),
        pattern_(pattern),
        name_(name),
        abandon_(abandon) {}

  bool on() const { return notices_ != nullptr; }

  void followed(const FileFollower::Origin& origin) {
    if (!notices_ || !origin.file || !told_.insert(origin.file->Number()).second) return;
    notices_->Send(
        CheckpointKeeper::Notice::Followed(
            {.file = *origin.file, .pattern = pattern_, .name = name_, .offset = origin.offset}),
        abandon_);
  }

  void done(const std::vector<FileFollower::Origin>& files) {
    if (!notices_) return;
    for (const auto& f : files) {
      // Cut short, the same file may be read again from its start: it is told anew then.
      told_.erase(f.file->Number());
      notices_->Send(CheckpointKeeper::Notice::LetGo(*f.file, f.offset), abandon_);
    }
  }

 private:
  base::Channel<CheckpointKeeper::Notice>* notices_;
  const std::string& pattern_;
  const std::string& name_;
  const std::stop_token& abandon_;
  std::set<std::uint64_t> told_;  // the numbers of the files told as followed
};

}  // namespace

void TailFiles::Start(std::vector<std::string> patterns, const config::Config& config,
                      Channels& channels, LineSink& lines) {
  sink_ = &lines;
  std::vector<Checkpoint> checkpoints;
  if (!config.StateDir.empty()) {
    std::string path = CheckpointFilePath(config.StateDir);
    if (auto read = ReadCheckpoints(path)) {
      checkpoints = std::move(*read);
    } else {
      channels.ErrorChan.Send(std::move(read.error()), channels.Stop.get_token());
    }
    keeper_ = std::make_unique<CheckpointKeeper>(std::move(path), checkpoints, channels);
  }
  if (config.TailEveryMatch) {
    everyMatch_ =
        std::make_unique<EveryMatchTail>(std::move(patterns), config.TailPoll,
                                         EveryMatchTail::Output{.lines = lines,
                                                                .blockLines = blockLines_,
                                                                .keeper = keeper_.get(),
                                                                .channels = channels,
                                                                .abandon = abandon_.get_token()},
                                         std::move(checkpoints));
    return;
  }
  discovery_ =
      std::jthread([this, patterns = std::move(patterns), poll = config.TailPoll, &channels,
                    checkpoints = std::move(checkpoints)](std::stop_token stop) mutable {
        tailFiles(std::move(stop), patterns, poll, channels, std::move(checkpoints));
      });
}

TailFiles::~TailFiles() { Stop(); }

void TailFiles::Finish() {
  if (everyMatch_) {
    everyMatch_->Finish();
    return;
  }
  if (!discovery_.joinable()) {
    closeSink();
    return;
  }
  discovery_.request_stop();
}

void TailFiles::Stop() {
  abandon_.request_stop();
  if (everyMatch_) everyMatch_->Join();
  discovery_.request_stop();
  if (discovery_.joinable()) discovery_.join();
  closeSink();
  sink_ = nullptr;
}

void TailFiles::closeSink() {
  if (sink_) sink_->Close();
}

void TailFiles::forward(Tail& tail, Channels& channels, const std::stop_token& abandon) {
  FileFollower& follower = *tail.follower;
  std::size_t skipped = 0;  // reported so far
  const auto reportSkipped = [&] {
    for (; skipped < follower.Skipped(); ++skipped) {
      sendSkipped(channels, follower.Path(), abandon);
    }
  };
  Announcer announcer(keeper_.get(), tail.pattern, follower.Path(), abandon);
  // A file followed from its end is known to be read from there before any line comes.
  if (announcer.on()) {
    if (auto origin = follower.Followed()) announcer.followed(*origin);
  }
  LineBlock block;
  FileFollower::Origin origin;
  while (follower.NextBlock(block.lines, blockLines_, origin)) {
    reportSkipped();
    announcer.done(follower.TakeDone());
    if (block.lines.empty()) continue;
    // Told before any of its lines is handed on, so that the keeper knows the file before the
    // publisher reports on it.
    announcer.followed(origin);
    block.start = {.file = origin.file ? origin.file->Number() : 0, .offset = origin.offset};
    const std::size_t size = block.lines.size();
    if (!sink_->Take(std::move(block), abandon)) break;
    // The next look at a busy file finds about as much.
    block = LineBlock();
    block.lines.reserve(std::min(size, kBlockReserve));
  }
  reportSkipped();
  announcer.done(follower.TakeDone());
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

// The discovery task: what it knows of every pattern and the steps of its passes.
class TailFiles::Discovery {
 public:
  Discovery(TailFiles& owner, std::stop_token stop, bool poll, Channels& channels,
            std::vector<Checkpoint> checkpoints)
      : owner_(owner),
        stop_(std::move(stop)),
        detection_(poll ? FileFollower::Detection::kPoll : FileFollower::Detection::kNotify),
        channels_(channels) {
    for (auto& c : checkpoints) checkpoints_[c.pattern].push_back(std::move(c));
  }

  // Looks at every pattern once; the first pass also takes up the checkpoints.
  void pass(const std::vector<std::string>& patterns, bool firstPass) {
    std::erase_if(retired_, [](const auto& t) { return t->forwarded.load(); });
    for (const auto& pattern : patterns) {
      if (stop_.stop_requested()) return;
      look(pattern, firstPass);
    }
    if (firstPass) forgetCheckpoints();
  }

  // Every follower hands over what it had read; then no line can come any more.
  void end() {
    for (auto& [pattern, p] : known_) {
      if (p.tail) p.tail->follower->Stop("tailing stopped");
    }
    for (auto& tail : retired_) tail->follower->Stop("tailing stopped");
    known_.clear();
    retired_.clear();
    owner_.closeSink();
  }

 private:
  // Chooses the newest file for pattern and moves following to it when it changed.
  void look(const std::string& pattern, bool firstPass) {
    Pattern& p = known_[pattern];
    const auto matches = matchFiles(pattern, channels_, stop_);
    p.remember(matches, firstPass);
    const Match* chosen = matches ? newest(*matches, p.current, p.followed) : nullptr;
    const std::string name = chosen ? chosen->name : std::string();
    const auto resumeAt = firstPass ? resume(pattern, p, name) : std::nullopt;
    if (name == p.current) return;
    channels_.InfoChan.Send(fmt::format("new tail for {}: {} ({})\n", pattern, name,
                                        FormatLocalTime(chosen ? chosen->mtime : timespec{})),
                            stop_);
    const auto between = chosen ? p.passedOver(*matches, chosen) : std::vector<const Match*>();
    p.current = name;
    if (chosen) p.followed.insert(chosen->id);
    if (p.tail) {
      // A rotation takes the name away until the server reopens its log, which may take a
      // while. The follower still reads the file moved away and waits for the name; when it
      // comes back, the follower reads the new file from its start.
      if (!chosen || (name == p.tail->follower->Path() && !p.tail->forwarded)) return;
      // The server may still write a little to the file it leaves: read on until it is quiet.
      p.tail->follower->Release("replaced by new file");
      retired_.push_back(std::move(p.tail));
    }
    // With every match gone there is nothing new to follow until a file matches again.
    if (!chosen) return;
    // Files that came and were left for a newer one between two passes: read whole, and let
    // go once quiet.
    for (const Match* m : between) {
      p.followed.insert(m->id);
      readUntilQuiet(pattern, m->name, FileFollower::From::kBeginning);
    }
    follow(pattern, p, *chosen, resumeAt);
  }

  // Starts the follower of the file chosen for pattern: where the last run left off; from its
  // end when it was there at the start; otherwise it is new, and read from its beginning: its
  // first lines were written before this pass found it.
  void follow(const std::string& pattern, Pattern& p, const Match& chosen,
              std::optional<std::uint64_t> resumeAt) {
    if (resumeAt) {
      p.tail = startTail(pattern, chosen.name, FileFollower::From::kOffset, *resumeAt);
    } else {
      p.tail = startTail(
          pattern, chosen.name,
          p.before.contains(chosen.id) ? FileFollower::From::kEnd : FileFollower::From::kBeginning);
    }
  }

  // At the first pass: the checkpoints of pattern. The checkpointed files that are not the
  // chosen one any more were written to while kiv was down: read from their checkpoint on, and
  // let go once quiet. Returns where the chosen file is read from, when a checkpoint says.
  std::optional<std::uint64_t> resume(const std::string& pattern, Pattern& p,
                                      const std::string& chosen) {
    const auto it = checkpoints_.find(pattern);
    if (it == checkpoints_.end()) return std::nullopt;
    const ResumePlan plan = PlanResume(it->second, chosen);
    checkpoints_.erase(it);
    for (const auto& c : plan.rest) {
      p.followed.insert({static_cast<dev_t>(c.file.device), static_cast<ino_t>(c.file.inode)});
      readUntilQuiet(pattern, c.name, FileFollower::From::kOffset, c.offset);
    }
    forget(plan.gone);
    return plan.chosenAt;
  }

  // The checkpoints of patterns no longer followed, after the first pass.
  void forgetCheckpoints() {
    if (stop_.stop_requested()) return;
    for (const auto& [pattern, checkpoints] : checkpoints_) forget(checkpoints);
    checkpoints_.clear();
  }

  void forget(const std::vector<Checkpoint>& checkpoints) {
    for (const auto& c : checkpoints) {
      owner_.keeper_->Notices().Send(CheckpointKeeper::Notice::LetGo(c.file, 0), stop_);
    }
  }

  // Reads name from `from` on, as long as it grows, and lets it go once quiet.
  void readUntilQuiet(const std::string& pattern, const std::string& name, FileFollower::From from,
                      std::uint64_t at = 0) {
    if (auto tail = startTail(pattern, name, from, at)) {
      tail->follower->Release("replaced by new file");
      retired_.push_back(std::move(tail));
    }
  }

  std::unique_ptr<Tail> startTail(const std::string& pattern, const std::string& name,
                                  FileFollower::From from, std::uint64_t at = 0) {
    auto follower = FileFollower::Start(name, detection_, from, at);
    if (!follower) {
      channels_.ErrorChan.Send(
          base::Error(fmt::format("tail error {}: {}", name, follower.error().text)), stop_);
      return nullptr;
    }
    auto tail = std::make_unique<Tail>();
    tail->pattern = pattern;
    tail->follower = std::move(*follower);
    tail->forwarder = std::jthread(
        [&owner = owner_, t = tail.get(), &channels = channels_,
         abandon = owner_.abandon_.get_token()] { owner.forward(*t, channels, abandon); });
    return tail;
  }

  TailFiles& owner_;
  const std::stop_token stop_;
  const FileFollower::Detection detection_;
  Channels& channels_;
  // The state file's checkpoints by pattern, until the first pass has taken them up.
  std::map<std::string, std::vector<Checkpoint>> checkpoints_;
  std::map<std::string, Pattern> known_;
  // Replaced tails whose follower may still hand over lines.
  std::vector<std::unique_ptr<Tail>> retired_;
};

void TailFiles::tailFiles(std::stop_token stop, const std::vector<std::string>& patterns, bool poll,
                          Channels& channels, std::vector<Checkpoint> checkpoints) {
  Discovery discovery(*this, stop, poll, channels, std::move(checkpoints));
  for (bool firstPass = true; !stop.stop_requested(); firstPass = false) {
    discovery.pass(patterns, firstPass);
    base::SleepFor(kDiscoveryInterval, stop);
  }
  discovery.end();
}

}  // namespace kiv::processor
