/*
 * Tracks, per file, the offset up to which records count as published, and reports it once it
 * moves. Handed positions collect in a run that endRun writes to the map, and Unconfirmed followed
 * by Confirm makes them published. Expected records instead queue in sent until acknowledgements
 * let advance move past them. Once a file is stopped, it takes in no further handed or expected
 * position.
 */
#include "app/published_positions.h"

namespace kiv::app {

void PublishedPositions::Handed(const data::FilePosition& position) {
  if (position.file == 0) return;
  if (position.file != run_.file) {
    endRun();
    // Read after endRun, which still compares against the old run's count.
    runLosses_ = losses_.load();
  }
  run_ = position;
}

void PublishedPositions::endRun() {
  if (run_.file == 0) return;
  std::lock_guard lock(mu_);
  File& file = files_[run_.file];
  // Records handed over while a connection was found to have ended without sending what it
  // held may have been handed to that one.
  if (losses_ != runLosses_) file.stopped = true;
  if (!file.stopped) file.handed = run_.offset;
  run_ = {};
}

void PublishedPositions::EndBatch() { endRun(); }

void PublishedPositions::Expect(std::span<const data::FilePosition> records) {
  std::lock_guard lock(mu_);
  File* file = nullptr;
  std::uint64_t current = 0;
  for (const data::FilePosition& position : records) {
    if (position.file == 0) continue;
    if (position.file != current) {
      // The pointer survives later insertions: unordered_map does not move its elements.
      file = &files_[position.file];
      current = position.file;
    }
    if (!file->stopped) file->sent.push_back({position.offset, Wait::kWaiting});
  }
}

void PublishedPositions::Lost(const data::FilePosition& position) {
  if (position.file == 0) return;
  // Must come before stopped is set: with 10 and 20 handed and 30 lost, endRun still records 20,
  // which a stopped file would refuse.
  endRun();
  std::lock_guard lock(mu_);
  File& file = files_[position.file];
  file.stopped = true;
  // With JetStream the record waits among the sent ones: lost, it never lets the file past it.
  for (Sent& sent : file.sent) {
    if (sent.offset == position.offset && sent.state == Wait::kWaiting) {
      sent.state = Wait::kLost;
      break;
    }
  }
}

void PublishedPositions::Acknowledged(const data::FilePosition& position) {
  if (position.file == 0) return;
  std::lock_guard lock(mu_);
  const auto it = files_.find(position.file);
  if (it == files_.end()) return;
  File& file = it->second;
  // Acknowledgements come mostly in the order of sending: the record is near the front.
  for (Sent& sent : file.sent) {
    if (sent.offset == position.offset && sent.state == Wait::kWaiting) {
      sent.state = Wait::kAcknowledged;
      break;
    }
  }
  advance(file);
}

void PublishedPositions::advance(File& file) {
  // With 10, 20 and 30 sent, acknowledging 20 moves nothing; acknowledging 10 then takes published
  // to 20. A lost record at the front blocks for good.
  while (!file.sent.empty() && file.sent.front().state == Wait::kAcknowledged) {
    file.published = file.sent.front().offset;
    file.sent.pop_front();
    changed_ = true;
  }
}

bool PublishedPositions::HandedUnconfirmed() {
  std::lock_guard lock(mu_);
  for (const auto& [id, file] : files_) {
    if (file.handed != file.published) return true;
  }
  return false;
}

PublishedPositions::Report PublishedPositions::Unconfirmed() {
  Report handed;
  std::lock_guard lock(mu_);
  for (const auto& [id, file] : files_) {
    if (file.handed != file.published) handed.push_back({id, file.handed});
  }
  return handed;
}

void PublishedPositions::Confirm(std::span<const data::FilePosition> flushed) {
  std::lock_guard lock(mu_);
  for (const data::FilePosition& position : flushed) {
    File& file = files_[position.file];
    if (file.published == position.offset) continue;
    // If 30 was handed after Unconfirmed returned 20, published becomes 20 and 30 stays
    // unconfirmed.
    file.published = position.offset;
    changed_ = true;
  }
}

void PublishedPositions::LoseUnconfirmed() {
  std::lock_guard lock(mu_);
  ++losses_;
  for (auto& [id, file] : files_) {
    if (file.handed == file.published) continue;
    // Leaves nothing to confirm here; a run not yet in the map is caught by endRun through
    // losses_.
    file.handed = file.published;
    file.stopped = true;
  }
}

void PublishedPositions::ReportTo(base::Channel<Report>& to) {
  std::lock_guard lock(mu_);
  if (!changed_) return;
  Report report;
  report.reserve(files_.size());
  for (const auto& [id, file] : files_) {
    if (file.published != 0) report.push_back({id, file.published});
  }
  // On a full queue changed_ stays set, and the next report carries the newer offsets.
  if (to.TrySend(std::move(report))) changed_ = false;
}

}  // namespace kiv::app
