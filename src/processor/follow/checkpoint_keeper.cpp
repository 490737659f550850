#include "processor/follow/checkpoint_keeper.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace kiv::processor {

CheckpointKeeper::CheckpointKeeper(std::string path, std::vector<Checkpoint> start,
                                   Channels& channels)
    : path_(std::move(path)), channels_(channels) {
  for (auto& c : start) {
    const std::uint64_t number = c.file.Number();
    files_[number].checkpoint = std::move(c);
  }
  // A state-dir named on the command line may not exist yet; a failure shows at the first write.
  ::mkdir(std::filesystem::path(path_).parent_path().c_str(), 0700);
  task_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

CheckpointKeeper::~CheckpointKeeper() {
  task_.request_stop();
  notices_.Close();
  if (task_.joinable()) task_.join();
}

void CheckpointKeeper::run(std::stop_token stop) {
  std::chrono::steady_clock::time_point written;  // the last write; long ago at first
  bool unwritten = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto due = written + kWritePeriod;  // the earliest the next write may come
    // A notice is taken as it comes, so that a file newly followed is in the state file at
    // once; the publisher's reports once a second.
    std::optional<Notice> notice;
    const auto got =
        notices_.ReceiveUntil(unwritten ? std::max(due, now) : now + kWritePeriod, notice);
    if (got == base::RecvStatus::kValue) {
      unwritten = take(std::move(*notice)) || unwritten;
      if (std::chrono::steady_clock::now() < due) continue;
    }
    // Seen closed before the queue is emptied: nothing can come after what is taken.
    const bool last = got == base::RecvStatus::kClosed || channels_.Published.Closed();
    unwritten = takeNews() || unwritten;
    if (unwritten) {
      written = std::chrono::steady_clock::now();
      unwritten = !write(stop);
    }
    if (last) break;
  }
  notices_.Close();
}

bool CheckpointKeeper::take(Notice notice) {
  Checkpoint& c = notice.checkpoint;
  return notice.kind == Notice::Kind::kFollowed ? followed(std::move(c))
                                                : letGo(c.file.Number(), c.offset);
}

bool CheckpointKeeper::takeNews() {
  // Reports first: a file's notice is sent before any of its lines is handed on, so every
  // notice that a report taken here relies on is in the queue by now.
  std::vector<std::vector<data::FilePosition>> reports;
  while (auto report = channels_.Published.TryReceive()) reports.push_back(std::move(*report));
  bool changed = false;
  while (auto notice = notices_.TryReceive()) changed = take(std::move(*notice)) || changed;
  for (const auto& report : reports) {
    for (const auto& position : report) changed = published(position) || changed;
  }
  return changed;
}

bool CheckpointKeeper::followed(Checkpoint checkpoint) {
  auto [it, fresh] = files_.try_emplace(checkpoint.file.Number());
  Entry& e = it->second;
  if (fresh || e.letGoAt) {
    e = Entry{.checkpoint = std::move(checkpoint), .letGoAt = std::nullopt};
    return true;
  }
  // Known already: resumed from its checkpoint, or read again from an earlier offset (cut short
  // with the same first line, or followed anew): the lines after the lower offset are to come.
  Checkpoint& c = e.checkpoint;
  const bool changed = checkpoint.offset < c.offset || checkpoint.name != c.name;
  c.offset = std::min(c.offset, checkpoint.offset);
  c.name = std::move(checkpoint.name);
  return changed;
}

bool CheckpointKeeper::letGo(std::uint64_t file, std::uint64_t at) {
  const auto it = files_.find(file);
  if (it == files_.end()) return false;
  if (it->second.checkpoint.offset >= at) {
    files_.erase(it);
    return true;
  }
  it->second.letGoAt = at;
  return false;
}

bool CheckpointKeeper::published(const data::FilePosition& position) {
  const auto it = files_.find(position.file);
  if (it == files_.end()) return false;
  Entry& e = it->second;
  if (e.letGoAt && position.offset >= *e.letGoAt) {
    files_.erase(it);
    return true;
  }
  if (position.offset <= e.checkpoint.offset) return false;
  e.checkpoint.offset = position.offset;
  return true;
}

bool CheckpointKeeper::write(const std::stop_token& stop) {
  std::vector<Checkpoint> checkpoints;
  checkpoints.reserve(files_.size());
  for (const auto& [number, e] : files_) checkpoints.push_back(e.checkpoint);
  auto written = WriteCheckpoints(path_, checkpoints);
  if (written) {
    lastFault_.clear();
    return true;
  }
  // Once, not every second while the folder stays unwritable.
  if (written.error().text != lastFault_) {
    lastFault_ = written.error().text;
    channels_.ErrorChan.Send(std::move(written.error()), stop);
  }
  return false;
}

}  // namespace kiv::processor
