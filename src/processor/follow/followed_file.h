#pragma once
// FollowedFile: one file followed beside many others (TailFiles with tail-every-match). It
// holds the file's descriptor and how far its lines have been handed over, nothing more while
// the file is idle: a reader of the pool reads one bounded slice of it per turn into the
// reader's own buffer, so ten thousand idle files cost a descriptor and a few hundred bytes
// each, and a busy file gives way to the others after every slice.
//   - Lines are the bytes before a line feed (a carriage return stays); a last line without its
//     line feed is kept aside until the line feed comes. A line longer than kMaxLine is dropped
//     up to its line feed and counted (Skipped); a block never spans a skipped line, so every
//     line of a block ends where its offset says.
//   - A file that got shorter than what was read (cut short) is read again from its beginning;
//     the old run of it is let go (TakeDone), as the single-file follower does.
//
// Turns: the watching task marks a file ready (Mark) when it changed; the file then waits once
// in the ready queue however often it is marked, and a reader takes it (Take), reads a slice
// and ends its turn (EndTurn), which queues it again when there is more to read or it was
// marked meanwhile. So one reader at a time reads a file, lines of a file keep their order, and
// the reading state below is touched by the reader holding the turn alone. Moved and the turn
// state may be used from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/metrics.h"
#include "base/unique_fd.h"
#include "processor/follow/file_follower.h"
#include "processor/follow/file_identity.h"

namespace kiv::processor {

class FollowedFile {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxLine = FileFollower::kMaxLine;
  static constexpr auto kMovedQuiet = FileFollower::kMovedQuiet;

  enum class Read {
    kMore,    // the slice was full: more may be waiting
    kAtEnd,   // everything written so far is read
    kFailed,  // reading failed: the file is to be let go
  };

  // fd: open for reading; reading starts at offset from. pattern and path: what the file was
  // found under (messages, checkpoints, the metrics page).
  FollowedFile(base::UniqueFd fd, std::uint64_t from, std::size_t pattern, std::string path);
  FollowedFile(const FollowedFile&) = delete;
  FollowedFile& operator=(const FollowedFile&) = delete;

  // Reads what follows into buf (one read) and appends the complete lines to out, at most
  // maxLines, each followed by a line feed; first tells where the first of them starts.
  Read ReadSlice(std::span<char> buf, std::string& out, std::size_t maxLines, std::uint64_t& first);

  // The file's identity, read once it has a first line.
  const std::optional<FileIdentity>& Identity();
  // Offset just past the last line handed over or skipped.
  std::uint64_t Delivered() const { return delivered_; }
  // The runs of this file let go since the last call (cut short): identity and how far read.
  std::vector<FileFollower::Origin> TakeDone() { return std::exchange(done_, {}); }
  // Lines over kMaxLine skipped so far.
  std::size_t Skipped() const { return skipped_; }
  // Whether the identity has been told to the checkpoint keeper (set by the reader).
  bool told = false;

  // The name no longer leads to the file (set by the watching task): it is read as long as it
  // grows and let go once quiet for kMovedQuiet since it last grew or was moved.
  void SetMoved(bool moved);
  bool Moved() const { return movedAt_.load() != 0; }
  // Moved and quiet long enough: the reader lets it go.
  bool Quiet(Clock::time_point now) const;

  // Turns. Mark: true when the file is to be queued now (it was neither queued nor read).
  bool Mark();
  // The reader takes its turn.
  void Take() { turn_.store(Turn::kReading); }
  // Ends the reader's turn: true when the file is to be queued again (more to read, or marked
  // during the turn).
  bool EndTurn(bool more);
  // Ends the last turn: the file is let go and never queued again; Closed afterwards.
  void Close();
  bool Closed() const { return turn_.load() == Turn::kClosed; }
  // When the last turn that found the file at its end ended, for the read pause.
  Clock::time_point RestedAt() const {
    return Clock::time_point(Clock::duration(restedAt_.load()));
  }

  std::size_t Pattern() const { return pattern_; }
  const std::string& Path() const { return path_; }

 private:
  enum class Turn { kIdle, kQueued, kReading, kMarked, kClosed };

  // Starts over from the beginning: the file was cut short.
  void restart();

  const std::size_t pattern_;
  const std::string path_;
  base::Counter& linesRead_;  // this file's count on the metrics page

  // Reading state, used by the reader holding the turn.
  base::UniqueFd fd_;
  std::uint64_t delivered_;
  std::string partial_;    // the start of a line whose line feed has not come yet
  bool skipping_ = false;  // in a line over kMaxLine: dropped up to its line feed
  std::size_t skipped_ = 0;
  std::optional<FileIdentity> id_;
  std::vector<FileFollower::Origin> done_;
  Clock::time_point grewAt_{};

  std::atomic<Turn> turn_{Turn::kIdle};
  std::atomic<Clock::rep> movedAt_{0};  // 0: not moved
  std::atomic<Clock::rep> restedAt_{0};
};

}  // namespace kiv::processor
