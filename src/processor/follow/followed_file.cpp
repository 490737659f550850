/*
 * Reads a file slice by slice and hands out complete lines, while an atomic turn state decides who
 * may queue or read it. delivered_ counts the bytes of finished or dropped lines and partial_
 * holds the unfinished line after them, so the next read starts at their sum. Mark, Take and
 * EndTurn pass the file between the watching task and the readers. Cutting the file short or
 * closing it saves its identity and offset in done_ first.
 */
#include "processor/follow/followed_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace kiv::processor {

FollowedFile::FollowedFile(base::UniqueFd fd, std::uint64_t from, std::size_t pattern,
                           std::string path)
    : pattern_(pattern),
      path_(std::move(path)),
      linesRead_(base::Metrics::Get().LinesRead(path_)),
      fd_(std::move(fd)),
      delivered_(from) {}

FollowedFile::Read FollowedFile::ReadSlice(std::span<char> buf, std::string& out,
                                           std::size_t maxLines, std::uint64_t& first) {
  const ssize_t n =
      ::pread(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(delivered_ + partial_.size()));
  if (n < 0) return errno == EINTR ? Read::kMore : Read::kFailed;
  if (n == 0) {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return Read::kFailed;
    // Nothing to read means the end, unless the file shrank: with 500 bytes delivered and 20 held
    // aside, a size of 100 is below 520 and starts it over.
    if (static_cast<std::uint64_t>(st.st_size) >= delivered_ + partial_.size()) return Read::kAtEnd;
    restart();
    return Read::kMore;
  }
  grewAt_ = Clock::now();
  const std::string_view data(buf.data(), static_cast<std::size_t>(n));
  std::size_t lines = 0;
  std::size_t pos = 0;
  while (pos < data.size() && lines < maxLines) {
    const std::size_t lf = data.find('\n', pos);
    if (lf == std::string_view::npos) {
      // The line goes on in what is written next.
      const std::string_view rest = data.substr(pos);
      if (skipping_) {
        // Dropped bytes count as delivered, so the read position moves on while partial_ stays
        // empty.
        delivered_ += rest.size();
      } else if (partial_.size() + rest.size() > kMaxLine) {
        ++skipped_;
        skipping_ = true;
        delivered_ += partial_.size() + rest.size();
        std::string().swap(partial_);
      } else {
        partial_.append(rest);
      }
      pos = data.size();
      break;
    }
    const std::string_view piece = data.substr(pos, lf - pos);
    const std::size_t length = partial_.size() + piece.size();
    if (skipping_ || length > kMaxLine) {
      // Offsets within a block count from its first line: a block ends before a skipped line.
      if (lines > 0) break;
      // A line already being skipped was counted when its start was dropped.
      if (!skipping_) ++skipped_;
      skipping_ = false;
    } else {
      // delivered_ still points at the line's start, even if that start came in an earlier slice:
      // at 100, with "ab" held and "cd" read, first is 100 and delivered_ becomes 105.
      if (lines++ == 0) first = delivered_;
      out.append(partial_);
      out.append(piece);
      out.push_back('\n');
    }
    delivered_ += length + 1;
    // An idle file keeps no buffer of a line it once held aside.
    if (!partial_.empty()) std::string().swap(partial_);
    pos = lf + 1;
  }
  linesRead_.Add(lines);
  // Stopped early: the bytes left in buf are in neither delivered_ nor partial_, so the next slice
  // reads them again.
  if (pos < data.size()) return Read::kMore;
  return static_cast<std::size_t>(n) == buf.size() ? Read::kMore : Read::kAtEnd;
}

const std::optional<FileIdentity>& FollowedFile::Identity() {
  if (!id_) id_ = FileIdentity::Of(fd_.get());
  return id_;
}

void FollowedFile::restart() {
  // Must come before the resets below, which clear the identity and offset it saves.
  if (id_) done_.push_back({id_, delivered_});
  id_.reset();
  told = false;
  delivered_ = 0;
  std::string().swap(partial_);
  skipping_ = false;
}

void FollowedFile::SetMoved(bool moved) {
  // 0 stands for "not moved"; a clock that reads 0 now counts as a tick later.
  movedAt_.store(moved ? std::max<Clock::rep>(Clock::now().time_since_epoch().count(), 1) : 0);
}

bool FollowedFile::Quiet(Clock::time_point now) const {
  const Clock::rep moved = movedAt_.load();
  if (moved == 0) return false;
  const Clock::time_point since = std::max(grewAt_, Clock::time_point(Clock::duration(moved)));
  return now - since >= kMovedQuiet;
}

bool FollowedFile::Mark() {
  Turn t = turn_.load();
  for (;;) {
    switch (t) {
      case Turn::kIdle:
        // A failed exchange loads the current state into t, and the loop decides again from that.
        if (turn_.compare_exchange_weak(t, Turn::kQueued)) return true;
        break;
      case Turn::kReading:
        if (turn_.compare_exchange_weak(t, Turn::kMarked)) return false;
        break;
      case Turn::kQueued:
      case Turn::kMarked:
      case Turn::kClosed:
        return false;
    }
  }
}

bool FollowedFile::EndTurn(bool more) {
  if (!more) {
    // Stored before the turn becomes idle, so whoever sees kIdle also sees this time.
    restedAt_.store(Clock::now().time_since_epoch().count());
    Turn reading = Turn::kReading;
    // Fails when Mark set kMarked during the turn; the file is then queued again, or what was
    // written after the read could go unnoticed.
    if (turn_.compare_exchange_strong(reading, Turn::kIdle)) return false;
  }
  turn_.store(Turn::kQueued);
  return true;
}

void FollowedFile::Close() {
  if (id_) done_.push_back({id_, delivered_});
  fd_.reset();
  std::string().swap(partial_);
  turn_.store(Turn::kClosed);
}

}  // namespace kiv::processor
