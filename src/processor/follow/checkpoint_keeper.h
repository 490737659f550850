#pragma once
// CheckpointKeeper: keeps the state file of state-dir (checkpoint_file.h) up to date while
// files are followed. Two kinds of news reach it, each through a queue:
//   - from TailFiles, Notices(): a file is followed from an offset on (everything before was
//     published in an earlier run, or was there before following began), or has been let go
//     with its lines read up to an offset;
//   - from the publisher, Channels::Published: how far the records of each file are published.
// A file's checkpoint is the furthest offset up to which every line of it is published; a file
// let go is forgotten once it is published up to where reading ended, so the state file holds
// the files followed now and those whose last lines are still on their way.
//
// The file is written at most once a second, when something changed (a file newly followed at
// once, so that a kill soon after cannot lose where it began; the publisher's reports are taken
// once a second), and once more at the end: when Published has been closed (after the
// publisher's last report) or when the keeper is destroyed before that. A write that fails is
// reported to ErrorChan, once until the fault changes or a write succeeds; the next second tries
// again.
//
// The keeper owns its task; the Channels must outlive it. Notices may be sent from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "data/request.h"
#include "processor/channels.h"
#include "processor/follow/checkpoint_file.h"

namespace kiv::processor {

class CheckpointKeeper {
 public:
  struct Notice {
    enum class Kind {
      kFollowed,  // checkpoint: the file, pattern and name, and where reading begins
      kLetGo,     // checkpoint.file and .offset: where reading ended
    };
    Kind kind = Kind::kFollowed;
    Checkpoint checkpoint;

    static Notice Followed(Checkpoint checkpoint) {
      return {.kind = Kind::kFollowed, .checkpoint = std::move(checkpoint)};
    }
    static Notice LetGo(const FileIdentity& file, std::uint64_t at) {
      Notice n{.kind = Kind::kLetGo, .checkpoint = {}};
      n.checkpoint.file = file;
      n.checkpoint.offset = at;
      return n;
    }
  };

  static constexpr std::chrono::seconds kWritePeriod{1};
  // Notices come once per file and rarely at once; a sender waits for room at most until the
  // keeper's next look.
  static constexpr std::size_t kNoticeCapacity = 256;

  // Keeps the file at path, starting from the checkpoints read from it at the start.
  CheckpointKeeper(std::string path, std::vector<Checkpoint> start, Channels& channels);
  // Ends the task at once, after a last write of what it knows.
  ~CheckpointKeeper();
  CheckpointKeeper(const CheckpointKeeper&) = delete;
  CheckpointKeeper& operator=(const CheckpointKeeper&) = delete;

  base::Channel<Notice>& Notices() { return notices_; }

 private:
  struct Entry {
    Checkpoint checkpoint;
    std::optional<std::uint64_t> letGoAt;  // let go: forgotten once published up to here
  };

  void run(std::stop_token stop);
  // Whether a checkpoint changed.
  bool take(Notice notice);
  // Takes everything waiting in the queues; whether a checkpoint changed.
  bool takeNews();
  bool followed(Checkpoint checkpoint);
  bool letGo(std::uint64_t file, std::uint64_t at);
  bool published(const data::FilePosition& position);
  // Writes the state file; whether it was written.
  bool write(const std::stop_token& stop);

  const std::string path_;
  Channels& channels_;
  base::Channel<Notice> notices_{kNoticeCapacity};
  // Used by the task alone: the files by number.
  std::map<std::uint64_t, Entry> files_;
  std::string lastFault_;  // the write failure reported last; empty after a success
  std::jthread task_;      // last: ends before the rest goes
};

}  // namespace kiv::processor
