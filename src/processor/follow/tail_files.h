#pragma once
// TailFiles: the file follower embedded in the tailing sources. It turns a list of file-name
// patterns into blocks of lines handed to a LineSink (a source handles them where they were read,
// FollowLines).
//
// Its discovery task (tailFiles) looks once a second, for every pattern, for the newest
// matching regular file (".gz" files never count; directories, named pipes and sockets are
// passed over) and keeps exactly one FileFollower per pattern on it. Files that match at the
// first pass are followed from their end; a file that came later is new and followed from its
// beginning, so that nothing written before discovery found it is lost. When a newer file
// starts to match, the old follower is released: it reads its file on until that has been
// quiet for 5 s, then ends. New files newer than the old one that a pass finds already left
// for a newer one (a server that starts a new file every second) are read whole as well, and
// let go once quiet. A file once followed for a pattern (chosen, or found under the
// followed name) is never chosen again under another name, so that a pattern that also
// matches rotated names does not switch back to them.
// Per follower a forwarding task takes the follower's lines as they are ready (the follower
// reads on that task, only as lines are taken) and hands them to the sink in blocks: the lines
// of one look at one file, up to blockLines (at most kForwardBatch), in one buffer
// (NextLineOfBlock takes them out again), with the file's number and the offset of the first
// line, so that every line's record can carry where it ended (data::FilePosition). A busy log
// thus costs one allocation and one hand-over per look rather than per line. A forwarding task
// waits while the sink has no room, so no line is dropped: the followers slow down to the pace
// of what takes the lines instead. Lines of one file keep their order; lines of different files
// interleave, a block at a time.
//
// With state-dir (config StateDir), following resumes where the last run left off. The state
// file (checkpoint_file.h) is read at Start: a file with a checkpoint for its pattern is read
// from its checkpoint; a checkpointed file that is no longer the one chosen (rotated while kiv
// was down, found in the same folder under another name, or left for a newer file) is read from
// its checkpoint to its end and let go once quiet, as a replaced file is; a file that took the
// name of a checkpointed one is read from its start; a file shorter than its checkpoint is read
// from its start. Other files start as without state-dir. A state file that cannot be read or
// is corrupt is reported to ErrorChan and not used. While following, the forwarding tasks tell
// a CheckpointKeeper which files they read from where and which they let go; the keeper writes
// the checkpoints as the publisher reports how far they are published, and runs on after Stop
// until Channels::Published is closed or this object goes.
//
// Reports go to the Channels: errors "glob error for %s: %s", "stat error %s - %s: %s",
// "tail error %s: %s" and, from the forwarding tasks, one "line longer than 1048576 bytes
// skipped in %s" per line too long to be kept, to ErrorChan; "new tail for %s: %s (%s)\n" to
// InfoChan.
//
// Ending: Finish takes no new input but lets every follower hand over what it had read (and
// read the files moved away from its name to their end); once all of it is in the sink, the
// sink is closed. Stop ends everything at once and waits for it.
//
// Ownership: the discovery task alone owns what it knows of each pattern and every
// follower and forwarding task, and ends and joins them all when it ends. The checkpoint keeper
// belongs to this object. The Config and the sink given to Start must outlive Stop, the
// Channels this object.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "data/request.h"
#include "processor/channels.h"
#include "processor/follow/checkpoint_keeper.h"
#include "processor/follow/every_match_tail.h"
#include "processor/follow/line_block.h"
#include "processor/follow/line_sink.h"

namespace kiv::processor {

class TailFiles {
 public:
  // The most lines in one block: what a follower read at one look at a busy file goes over in
  // one hand-over, and its buffer stays small.
  static constexpr std::size_t kForwardBatch = 1000;
  static constexpr std::chrono::seconds kDiscoveryInterval{1};
  // The most a forwarding task reserves for its next block: a burst of very long lines does not
  // leave a reservation of its size behind.
  static constexpr std::size_t kBlockReserve = 1 << 20;

  // blockLines: the most lines in one block (1 to kForwardBatch).
  explicit TailFiles(std::size_t blockLines = kForwardBatch)
      : blockLines_(std::clamp<std::size_t>(blockLines, 1, kForwardBatch)) {}
  // Stops everything; the checkpoint keeper goes last, with a last write.
  ~TailFiles();
  TailFiles(const TailFiles&) = delete;
  TailFiles& operator=(const TailFiles&) = delete;

  // Starts the discovery task on patterns (once per object), handing the lines of every followed
  // file to lines, which is closed once everything has ended; base::SplitList gives them from
  // an option value, where an empty piece matches nothing. Reads TailPoll, TailEveryMatch and
  // StateDir of config; with StateDir, reads the state file (a fault goes to ErrorChan first)
  // and starts the checkpoint keeper. With TailEveryMatch, every matching file is followed
  // (EveryMatchTail) instead of the newest.
  void Start(std::vector<std::string> patterns, const config::Config& config, Channels& channels,
             LineSink& lines);

  // Ends discovery and lets the followers hand over what they had read, then closes the sink;
  // returns at once. What takes the lines must go on taking them until the sink is closed.
  void Finish();

  // Ends discovery, every follower and every forwarding task, and waits for them: a
  // forwarding task that waits for room in the sink gives up its lines. Afterwards nothing of
  // this object uses the sink (closed), and only the checkpoint keeper the Channels (ErrorChan,
  // when a write fails).
  void Stop();

 private:
  struct Tail;
  struct Pattern;
  class Discovery;

  // The discovery loop; checkpoints: those of the state file, empty without state-dir.
  void tailFiles(std::stop_token stop, const std::vector<std::string>& patterns, bool poll,
                 Channels& channels, std::vector<Checkpoint> checkpoints);
  // The forwarding task of one followed file: the follower reads on it as the sink takes the
  // lines (what is ready at once, in one block), every skipped line is reported, and the
  // checkpoint keeper learns of the files read and let go. Ends with the follower's stream, or
  // once abandon is requested.
  void forward(Tail& tail, Channels& channels, const std::stop_token& abandon);

  // Closes the sink, once everything that hands lines to it has ended.
  void closeSink();

  const std::size_t blockLines_;  // the most lines in one block
  // Set by Start; null again once closed by Stop, so that nothing uses it afterwards.
  LineSink* sink_ = nullptr;
  // Requested by Stop: forwarding tasks give up waiting for room in the sink.
  std::stop_source abandon_;
  std::unique_ptr<CheckpointKeeper> keeper_;  // with state-dir; outlives every task below
  // With tail-every-match, every matching file is followed by it instead of discovery.
  std::unique_ptr<EveryMatchTail> everyMatch_;
  std::jthread discovery_;
};

}  // namespace kiv::processor
