#include "processor/follow/every_match_tail.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/glob.h"
#include "base/sys_error.h"
#include "processor/follow/change_watch.h"
#include "processor/follow/folder_watch.h"
#include "processor/follow/local_time.h"
#include "processor/follow/resume_plan.h"
#include "processor/follow/tail_files.h"

namespace kiv::processor {
namespace {

using Clock = std::chrono::steady_clock;

// How many followed files the descriptor limit leaves room for, beside what is open now and
// kSpareDescriptors for the rest of kiv.
std::size_t descriptorBudget() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 1 << 20;
  }
  std::error_code ec;
  std::size_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++open;
  }
  const std::size_t used = open + EveryMatchTail::kSpareDescriptors;
  const auto max = static_cast<std::size_t>(limit.rlim_cur);
  return max > used ? std::min<std::size_t>(max - used, 1 << 20) : 0;
}

bool endsWithGz(std::string_view name) { return name.ends_with(".gz"); }

// The part of name up to and with its last "/": what FolderWatch names its folder by.
std::string prefixOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// The folder part of a pattern when it holds no wildcard: watched before anything matches.
std::optional<std::string> literalPrefix(const std::string& pattern) {
  const std::string prefix = prefixOf(pattern);
  if (prefix.find_first_of("*?[\\") != std::string::npos) return std::nullopt;
  return prefix;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// The watching task: what it knows of every followed file, and the steps of its loop.
class EveryMatchTail::Watcher {
  // A file, whatever its name: device and inode number.
  using FileKey = std::pair<dev_t, ino_t>;
  struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.second) * 31 +
                                        static_cast<std::uint64_t>(k.first));
    }
  };

 public:
  Watcher(EveryMatchTail& owner, bool poll, std::vector<Checkpoint> checkpoints, std::size_t budget,
          std::stop_token stop)
      : owner_(owner),
        patterns_(owner.patterns_),
        poll_(poll),
        budget_(budget),
        stop_(std::move(stop)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    for (auto& c : checkpoints) checkpoints_[c.pattern].push_back(std::move(c));
    if (!poll_) {
      if (auto watch = FolderWatch::Make()) {
        folders_.emplace(std::move(*watch));
      } else {
        // Every file is then looked at every 250 ms instead.
        sendError(fmt::format("tail error {}: {}", patterns_.empty() ? "" : patterns_.front(),
                              watch.error().text));
      }
    }
  }

  void run() {
    const std::stop_callback wakeOnStop(stop_, [this] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    });
    rescan(/*firstPass=*/true);
    while (!stop_.stop_requested()) {
      waitForNews();
      const auto now = Clock::now();
      fireDeferred(now);
      if (now >= nextLook_) {
        lookAtMoved();
        if (poll_ || anyPolled_) lookAtPolled();
        nextLook_ = now + ChangeWatch::kPollPeriod;
      }
      if ((dirty_ && now >= lastScan_ + kDirtyPause) || now >= lastScan_ + rescanPeriod()) {
        rescan(/*firstPass=*/false);
      }
    }
  }

 private:
  // What the task knows of one followed file.
  struct Entry {
    std::shared_ptr<FollowedFile> file;
    std::string name;  // the matching name it is followed under; empty once that went
    bool polled = false;
    bool deferred = false;       // waits in deferred_
    std::uint64_t seenScan = 0;  // the last expansion that found the name
    off_t size = 0;              // at the last status look (polled)
    struct timespec mtime {};
  };
  // How a file found by an expansion is read from.
  enum class From { kEnd, kBeginning, kOffset };

  // A file's write is read this long after its last turn at the earliest: a busy log is read in
  // slices of a pause's worth, not once per write.
  static constexpr auto kReadPause = FileFollower::kReadPause;
  // Names that change in a burst (a thousand new logs) are taken in one expansion.
  static constexpr std::chrono::milliseconds kDirtyPause{100};

  Clock::duration rescanPeriod() const {
    if (poll_ || !folders_) return TailFiles::kDiscoveryInterval;
    // Every pattern's folder is watched: only its events call for an expansion.
    return blind_ ? Clock::duration(kRescan) : Clock::duration(std::chrono::hours(24));
  }

  // Sleeps until an event, a stop, or the next thing that is due.
  void waitForNews() {
    auto due = lastScan_ + rescanPeriod();
    if (dirty_) due = std::min(due, lastScan_ + kDirtyPause);
    if (!moved_.empty() || poll_ || anyPolled_) due = std::min(due, nextLook_);
    for (const auto& [at, key] : deferred_) due = std::min(due, at);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {folders_ ? folders_->Fd() : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0 && (fds[1].revents & POLLIN)) {
      folders_->Drain([this](FolderWatch::Event e, const std::string& name) { event(e, name); });
    }
  }

  void event(FolderWatch::Event e, const std::string& name) {
    switch (e) {
      case FolderWatch::Event::kWritten:
        if (const auto it = byName_.find(name); it != byName_.end()) markSoon(it->second);
        break;
      case FolderWatch::Event::kNameChanged:
        // Moved onto, removed or moved away: the file the name led to goes.
        unbind(name);
        dirty_ = true;
        break;
      case FolderWatch::Event::kOverflow:
        for (auto& [key, entry] : files_) mark(entry.file);
        dirty_ = true;
        break;
      case FolderWatch::Event::kFolderGone:
        dirty_ = true;
        break;
    }
  }

  // Expands every pattern: new files are followed, names that match no more let go.
  void rescan(bool firstPass) {
    lastScan_ = Clock::now();
    dirty_ = false;
    blind_ = false;
    ++scan_;
    for (std::size_t i = 0; i < patterns_.size() && !stop_.stop_requested(); ++i) {
      scanPattern(i, firstPass);
    }
    // A name bound but not found again: its file went in a way no event told.
    std::vector<std::string> gone;
    for (const auto& [key, entry] : files_) {
      if (!entry.name.empty() && entry.seenScan != scan_) gone.push_back(entry.name);
    }
    for (const auto& name : gone) unbind(name);
    if (firstPass) resumeTheRest();
  }

  void scanPattern(std::size_t i, bool firstPass) {
    const std::string& pattern = patterns_[i];
    // A pattern whose folder is watched learns of every new name from the watch.
    const auto prefix = literalPrefix(pattern);
    if (!folders_ || !prefix || !folders_->Add(*prefix)) blind_ = true;
    auto names = base::Glob(pattern);
    if (!names) {
      sendError(fmt::format("glob error for {}: {}", pattern, names.error().text));
      return;
    }
    std::size_t followed = 0;
    for (const auto& name : *names) {
      if (endsWithGz(name)) continue;
      if (const auto it = byName_.find(name); it != byName_.end()) {
        files_.at(it->second).seenScan = scan_;
        ++followed;
        continue;
      }
      struct stat st;
      if (::stat(name.c_str(), &st) != 0) {
        sendError(fmt::format("stat error {} - {}: {}", pattern, name,
                              base::PathError("stat", name, errno)));
        continue;
      }
      // A directory has no lines, and opening a named pipe or socket would wait or fail.
      if (!S_ISREG(st.st_mode)) continue;
      if (found(i, name, st, firstPass)) ++followed;
    }
    if (firstPass) {
      sendInfo(fmt::format("following {} files that match {}\n", followed, pattern));
    } else if (fresh_.size() == 1) {
      sendInfo(fmt::format("new tail for {}: {} ({})\n", pattern, fresh_.front().first,
                           FormatLocalTime(fresh_.front().second)));
    } else if (fresh_.size() > 1) {
      // A rotation of every site's log at once is one line, not one per file.
      sendInfo(fmt::format("new tails for {}: {} files, {} the first\n", pattern, fresh_.size(),
                           fresh_.front().first));
    }
    fresh_.clear();
  }

  // A regular file that matches pattern i under name, not bound to it yet. Whether it is
  // followed now.
  bool found(std::size_t i, const std::string& name, const struct stat& st, bool firstPass) {
    const FileKey key{st.st_dev, st.st_ino};
    if (const auto it = files_.find(key); it != files_.end()) {
      Entry& entry = it->second;
      // Another name of a followed file (another pattern's, or a hard link) adds nothing.
      if (!entry.name.empty()) return true;
      if (!entry.file->Closed()) {
        // Moved to a name that matches: followed under it again.
        bind(key, entry, name);
        entry.file->SetMoved(false);
        moved_.erase(key);
        return true;
      }
      // Let go while its name matched nothing: it goes on where it was.
      const std::uint64_t at = entry.file->Delivered();
      drop(key);
      return open(i, name, From::kOffset, at, false);
    }
    if (firstPass) return openFirst(i, name);
    const auto refused = refused_.find(name);
    const From from = refused != refused_.end() ? refused->second : From::kBeginning;
    if (open(i, name, from, 0, from == From::kBeginning)) {
      if (refused != refused_.end()) refused_.erase(refused);
      return true;
    }
    return false;
  }

  // At the first pass: from a checkpoint of the file, from the start when its pattern has
  // checkpoints but none for it, else from its end.
  bool openFirst(std::size_t i, const std::string& name) {
    const auto it = checkpoints_.find(patterns_[i]);
    if (it == checkpoints_.end()) return open(i, name, From::kEnd, 0, false);
    auto& checkpoints = it->second;
    std::uint64_t at = 0;
    base::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (const auto id = fd ? FileIdentity::Of(fd.get()) : std::nullopt) {
      const FileIdentity file = *id;
      const auto c = std::find_if(checkpoints.begin(), checkpoints.end(),
                                  [&](const Checkpoint& c) { return c.file == file; });
      if (c != checkpoints.end()) {
        at = c->offset;
        checkpoints.erase(c);
      }
    }
    fd.reset();
    return open(i, name, From::kOffset, at, false);
  }

  // After the first pass: checkpointed files that no pattern matched now were rotated while
  // kiv was down: read from their checkpoint on and let go once quiet; the rest is forgotten.
  void resumeTheRest() {
    for (auto& [pattern, checkpoints] : checkpoints_) {
      const auto p = std::find(patterns_.begin(), patterns_.end(), pattern);
      if (p == patterns_.end()) {
        forget(checkpoints);
        continue;
      }
      const ResumePlan plan = PlanResume(checkpoints, "");
      for (const auto& c : plan.rest) {
        const auto i = static_cast<std::size_t>(p - patterns_.begin());
        if (open(i, c.name, From::kOffset, c.offset, false)) unbind(c.name);
      }
      forget(plan.gone);
    }
    checkpoints_.clear();
  }

  void forget(const std::vector<Checkpoint>& checkpoints) {
    if (!owner_.out_.keeper) return;
    for (const auto& c : checkpoints) {
      owner_.out_.keeper->Notices().Send(CheckpointKeeper::Notice::LetGo(c.file, 0), stop_);
    }
  }

  // Opens name and follows it; false when it cannot be opened (left out for lack of
  // descriptors: tried again at each expansion).
  bool open(std::size_t i, const std::string& name, From from, std::uint64_t at, bool isNew) {
    if (files_.size() >= budget_) return refuse(name, from, EMFILE);
    base::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd && ::fstat(fd.get(), &st) != 0) fd.reset();
    if (!fd) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE) return refuse(name, from, err);
      // Told once per name: a folder of unreadable logs is tried at every expansion.
      if (err != ENOENT && unreadable_.insert(name).second) {
        sendError(fmt::format("tail error {}: {}", name, base::PathError("open", name, err)));
      }
      return false;
    }
    if (!S_ISREG(st.st_mode)) return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t start = from == From::kEnd                    ? size
                                : from == From::kOffset && at <= size ? at
                                                                      : 0;
    const FileKey key{st.st_dev, st.st_ino};
    if (files_.contains(key)) return true;
    Entry& entry = files_[key];
    entry.file = std::make_shared<FollowedFile>(std::move(fd), start, i, name);
    entry.size = st.st_size;
    entry.mtime = st.st_mtim;
    bind(key, entry, name);
    if (isNew) fresh_.emplace_back(name, st.st_mtim);
    // The first turn tells the checkpoint keeper where reading begins, and reads what is there.
    mark(entry.file);
    return true;
  }

  // name matches but there is no descriptor for it: it waits for one; said once.
  bool refuse(const std::string& name, From from, int err) {
    refused_.emplace(name, from);
    if (!limitTold_) {
      limitTold_ = true;
      sendError(fmt::format(
          "tail error {}: {}: following {} files, near the limit of open files; the files that "
          "match beyond it are not followed until followed ones are closed",
          name, base::PathError("open", name, err), files_.size()));
    }
    return false;
  }

  void bind(const FileKey& key, Entry& entry, const std::string& name) {
    entry.name = name;
    entry.seenScan = scan_;
    byName_[name] = key;
    // A symbolic link's file is written in another folder than the one watched.
    struct stat link;
    entry.polled = poll_ || !folders_ || !folders_->Add(prefixOf(name)) ||
                   (::lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode));
    anyPolled_ = anyPolled_ || entry.polled;
  }

  // The name no longer leads to its file: the file is read while it grows, then let go.
  void unbind(const std::string& name) {
    const auto it = byName_.find(name);
    if (it == byName_.end()) return;
    const FileKey key = it->second;
    byName_.erase(it);
    Entry& entry = files_.at(key);
    if (entry.name != name) return;
    entry.name.clear();
    entry.file->SetMoved(true);
    moved_.insert(key);
    mark(entry.file);
  }

  // Forgets a file let go.
  void drop(const FileKey& key) {
    moved_.erase(key);
    files_.erase(key);
    // A descriptor is free again: files left out are tried at the next expansion.
    if (!refused_.empty()) dirty_ = true;
  }

  void mark(const std::shared_ptr<FollowedFile>& file) {
    if (file->Mark()) owner_.ready_->Send(file);
  }

  // A write: read at once, unless the file's last turn was less than a read pause ago.
  void markSoon(const FileKey& key) {
    Entry& entry = files_.at(key);
    const auto at = entry.file->RestedAt() + kReadPause;
    if (Clock::now() >= at) {
      mark(entry.file);
    } else if (!entry.deferred) {
      entry.deferred = true;
      deferred_.emplace_back(at, key);
    }
  }

  void fireDeferred(Clock::time_point now) {
    std::erase_if(deferred_, [&](const std::pair<Clock::time_point, FileKey>& d) {
      if (d.first > now) return false;
      if (const auto it = files_.find(d.second); it != files_.end()) {
        it->second.deferred = false;
        mark(it->second.file);
      }
      return true;
    });
  }

  // Files whose name went: read again every 250 ms (their folder may not be watched), and
  // forgotten once their reader let them go.
  void lookAtMoved() {
    std::vector<FileKey> closed;
    for (const auto& key : moved_) {
      const auto& file = files_.at(key).file;
      if (file->Closed()) {
        closed.push_back(key);
      } else {
        mark(file);
      }
    }
    for (const auto& key : closed) drop(key);
  }

  // One status look per polled file: another file under the name, or none, lets it go; a new
  // size or modification time marks it.
  void lookAtPolled() {
    std::vector<std::string> gone;
    for (auto& [key, entry] : files_) {
      if (!entry.polled || entry.name.empty()) continue;
      struct stat st;
      if (::stat(entry.name.c_str(), &st) != 0) {
        if (errno != ENOENT) FailedToStat(entry.name, errno);
        gone.push_back(entry.name);
        continue;
      }
      if (FileKey{st.st_dev, st.st_ino} != key) {
        gone.push_back(entry.name);
        continue;
      }
      if (st.st_size != entry.size || !sameTime(st.st_mtim, entry.mtime)) {
        entry.size = st.st_size;
        entry.mtime = st.st_mtim;
        markSoon(key);
      }
    }
    for (const auto& name : gone) unbind(name);
    if (!gone.empty()) dirty_ = true;
  }

  void sendError(std::string text) {
    owner_.out_.channels.ErrorChan.Send(base::Error(std::move(text)), stop_);
  }
  void sendInfo(std::string text) { owner_.out_.channels.InfoChan.Send(std::move(text), stop_); }

  EveryMatchTail& owner_;
  const std::vector<std::string>& patterns_;
  const bool poll_;
  const std::size_t budget_;
  const std::stop_token stop_;
  base::UniqueFd wake_;  // written on a stop: ends the wait
  std::optional<FolderWatch> folders_;
  // The state file's checkpoints by pattern, until the first pass has taken them up.
  std::map<std::string, std::vector<Checkpoint>> checkpoints_;

  std::unordered_map<FileKey, Entry, FileKeyHash> files_;
  std::unordered_map<std::string, FileKey> byName_;
  std::set<FileKey> moved_;
  // Matching names left out for lack of descriptors, and where they are to be read from.
  std::map<std::string, From> refused_;
  bool limitTold_ = false;
  std::set<std::string> unreadable_;  // names whose opening failed, told once
  // The files an expansion found new for the pattern at hand, for its information line.
  std::vector<std::pair<std::string, struct timespec>> fresh_;
  std::vector<std::pair<Clock::time_point, FileKey>> deferred_;
  bool anyPolled_ = false;
  bool dirty_ = false;  // names changed in a watched folder since the last expansion
  // A pattern's folder was not watched at the last expansion (wildcards in it, or no watch):
  // new names there are found by expanding every kRescan.
  bool blind_ = false;
  std::uint64_t scan_ = 0;
  Clock::time_point lastScan_;
  Clock::time_point nextLook_;
};

EveryMatchTail::EveryMatchTail(std::vector<std::string> patterns, bool poll, Output out,
                               std::vector<Checkpoint> checkpoints)
    : patterns_(std::move(patterns)), out_(std::move(out)) {
  const std::size_t budget = descriptorBudget();
  ready_ = std::make_unique<base::Channel<std::shared_ptr<FollowedFile>>>(budget + 1);
  for (std::size_t i = 0; i < kReaders; ++i) {
    readers_.emplace_back([this, stop = readersStop_.get_token()] { readTurns(stop); });
  }
  watcher_ = std::jthread(
      [this, poll, budget, checkpoints = std::move(checkpoints)](std::stop_token stop) mutable {
        {
          Watcher watcher(*this, poll, std::move(checkpoints), budget, stop);
          watcher.run();
        }
        // The turns under way hand over their blocks; then nothing more can come.
        readersStop_.request_stop();
        for (auto& r : readers_) r.join();
        out_.lines.Close();
      });
}

void EveryMatchTail::Join() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
}

void EveryMatchTail::readTurns(const std::stop_token& stop) {
  std::vector<char> buf(kSlice);
  Gathered gathered;
  while (!stop.stop_requested()) {
    auto file = ready_->TryReceive();
    if (!file) {
      // Nothing else is ready: what was gathered goes now.
      if (!handOver(gathered)) return;
      file = ready_->Receive(stop);
      if (!file) break;
    }
    const FollowedFile::Read read = turn(**file, buf, gathered);
    if (read != FollowedFile::Read::kFailed) {
      gathered.turns.push_back({std::move(*file), read == FollowedFile::Read::kMore});
    }
    if (gathered.lines >= out_.blockLines || gathered.block.lines.size() >= kSlice) {
      if (!handOver(gathered)) return;
    }
  }
  handOver(gathered);
}

bool EveryMatchTail::handOver(Gathered& gathered) {
  bool sent = true;
  if (!gathered.block.lines.empty()) {
    sent = out_.lines.Take(std::move(gathered.block), out_.abandon);
  }
  // Only now may another reader take these files: lines it read of one of them would otherwise
  // be handed over before the ones gathered here. Back to the end of the queue when there is
  // more: the other ready files come first.
  for (auto& [file, more] : gathered.turns) {
    if (file->EndTurn(more)) ready_->Send(std::move(file));
  }
  gathered = Gathered();
  return sent;
}

FollowedFile::Read EveryMatchTail::turn(FollowedFile& file, std::vector<char>& buf,
                                        Gathered& gathered) {
  file.Take();
  std::string& lines = gathered.block.lines;
  const std::size_t before = lines.size();
  std::uint64_t first = 0;
  const std::size_t skipped = file.Skipped();
  FollowedFile::Read read = file.ReadSlice(buf, lines, out_.blockLines - gathered.lines, first);
  for (std::size_t k = skipped; k < file.Skipped(); ++k) {
    out_.channels.Reject(base::Error(fmt::format("line longer than {} bytes skipped in {}",
                                                 FollowedFile::kMaxLine, file.Path())),
                         out_.abandon);
  }
  tellDone(file);
  const bool readLines = lines.size() > before;
  const auto& id = file.Identity();
  if (out_.keeper && !file.told && id) {
    // Before any line of it is handed on, so that the keeper knows the file before the
    // publisher reports on it.
    file.told = true;
    out_.keeper->Notices().Send(
        CheckpointKeeper::Notice::Followed({.file = *id,
                                            .pattern = patterns_[file.Pattern()],
                                            .name = file.Path(),
                                            .offset = readLines ? first : file.Delivered()}),
        out_.abandon);
  }
  if (readLines) {
    const data::FilePosition start{.file = id ? id->Number() : 0, .offset = first};
    if (before == 0) {
      gathered.block.start = start;
    } else {
      gathered.block.more.push_back({.at = before, .start = start});
    }
    gathered.lines += static_cast<std::size_t>(
        std::count(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(), '\n'));
  }
  if (read == FollowedFile::Read::kAtEnd && file.Quiet(Clock::now())) {
    read = FollowedFile::Read::kFailed;
  }
  if (read == FollowedFile::Read::kFailed) {
    // Let go: never queued again; the watching task forgets it.
    file.Close();
    tellDone(file);
  }
  return read;
}

void EveryMatchTail::tellDone(FollowedFile& file) {
  auto done = file.TakeDone();
  if (!out_.keeper) return;
  for (const auto& d : done) {
    out_.keeper->Notices().Send(CheckpointKeeper::Notice::LetGo(*d.file, d.offset), out_.abandon);
  }
}

}  // namespace kiv::processor
