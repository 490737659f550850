#pragma once
// EveryMatchTail: TailFiles with tail-every-match: follows every regular file that matches a
// pattern at once, not only the newest (".gz" files never), with a fixed number of threads
// whatever the number of files:
//   - one watching task that finds the files (a pattern expansion at the start, after names
//     changed in a watched folder, and every kRescan while a pattern's folder is not watched,
//     such as one with wildcards; every second with tail-poll), opens each
//     file it follows once, and learns of writes from one inotify watch per folder (FolderWatch)
//     or, with tail-poll, where a folder cannot be watched or for a name that is a symbolic
//     link, from one status look per file every 250 ms. It marks a file ready when it changed.
//     Files whose name went are looked at every 250 ms too, until they are let go.
//   - kReaders readers that take ready files in turn and read one slice of each
//     (FollowedFile::ReadSlice, at most kSlice bytes and one block of lines) per turn: a file
//     that has more goes to the back of the queue, so a busy log cannot starve a quiet one.
//     A turn ends only once the lines read in it are handed over, so that the lines of a file
//     keep their order whichever reader reads them.
//
// Files matching at the first pass are read from their end (or, with state-dir, from their
// checkpoint; a pattern with checkpoints reads its files without one from their start: they came
// while kiv was down); files that come later are read from their beginning. A file whose name
// goes (moved away, removed, replaced) is read on as long as it grows and closed once quiet for
// 5 s; a file that keeps or regains a matching name stays followed. A file cut short is read
// again from its start. A file is followed once, even when several patterns match it.
//
// Descriptors: one per followed file, held only while it is followed. The followed files leave
// kSpareDescriptors of the process's limit (RLIMIT_NOFILE, as found at the start) to the rest of
// kiv; beyond that, matching files are not followed until followed ones are closed, and the
// error "tail error %s: %s" tells it once, naming the first file left out. Nothing else stops.
//
// Reports: "glob error for %s: %s" and "stat error %s - %s: %s" as in the newest-file mode,
// "line longer than 1048576 bytes skipped in %s" per skipped line; to InfoChan one line per
// pattern at the start, "following %d files that match %s\n"; for files found later one line
// per expansion and pattern: "new tail for %s: %s (%s)\n" for one file, "new tails for %s: %d
// files, %s the first\n" for more (a rotation of every site's log is one line). An open that
// fails for another reason is told once per name ("tail error %s: %s").
//
// Lines go to the sink lines in blocks (LineBlock): a reader gathers the lines of its turns, a run
// per file, and hands them over when nothing else is ready or a block is full (blockLines lines or
// kSlice bytes). The checkpoint keeper, when there is one, learns of every file followed
// (before its first lines) and let go.
// Finish: no new turn begins, the turns under way hand over their blocks, then lines is
// closed. Join waits for that; with abandon requested, a turn waiting for room gives up.
// Owns its threads and the followed files; lines, the keeper and channels must outlive it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "processor/channels.h"
#include "processor/follow/checkpoint_file.h"
#include "processor/follow/checkpoint_keeper.h"
#include "processor/follow/followed_file.h"
#include "processor/follow/line_block.h"
#include "processor/follow/line_sink.h"

namespace kiv::processor {

class EveryMatchTail {
 public:
  static constexpr std::size_t kReaders = 2;
  // The most read of one file per turn.
  static constexpr std::size_t kSlice = 64 * 1024;
  static constexpr std::size_t kSpareDescriptors = 32;
  // Without tail-poll, how often the patterns are expanded anew although no watched folder
  // reported a new name: folders that wildcards stand for are not all watched.
  static constexpr std::chrono::seconds kRescan{10};

  struct Output {
    LineSink& lines;
    std::size_t blockLines;    // the most lines in one block
    CheckpointKeeper* keeper;  // null without state-dir
    Channels& channels;
    std::stop_token abandon;  // a turn waiting for room in lines gives up
  };

  // Starts following; checkpoints: those of the state file (empty without state-dir).
  EveryMatchTail(std::vector<std::string> patterns, bool poll, Output out,
                 std::vector<Checkpoint> checkpoints);
  ~EveryMatchTail() { Join(); }
  EveryMatchTail(const EveryMatchTail&) = delete;
  EveryMatchTail& operator=(const EveryMatchTail&) = delete;

  // Ends following; lines is closed once the turns under way have handed over. Returns at once.
  void Finish() { watcher_.request_stop(); }
  // Finish, and waits until lines is closed.
  void Join();

 private:
  class Watcher;

  // What a reader has read and not yet handed over: the lines of its last turns, one run per
  // turn, so that lines of many quiet files cost one hand-over rather than one each. The turns
  // end with the hand-over, so that no other reader reads on in those files meanwhile.
  struct Gathered {
    struct Turn {
      std::shared_ptr<FollowedFile> file;
      bool more = false;  // the slice did not reach the file's end
    };
    LineBlock block;
    std::size_t lines = 0;
    std::vector<Turn> turns;  // of the files read since the last hand-over
  };

  // One reader of the pool: takes ready files until stop, and hands over what it gathered
  // whenever nothing else is ready or a block is full.
  void readTurns(const std::stop_token& stop);
  // One turn at file, its lines added to gathered: what the reading found (kFailed: the file
  // was let go).
  FollowedFile::Read turn(FollowedFile& file, std::vector<char>& buf, Gathered& gathered);
  // Sends gathered's block, if any, ends its turns and empties it; false once lines took no
  // more.
  bool handOver(Gathered& gathered);
  // Tells the checkpoint keeper of the runs of file let go.
  void tellDone(FollowedFile& file);

  const std::vector<std::string> patterns_;
  Output out_;
  // Files with something to read, each at most once; capacity: every file that can be followed.
  std::unique_ptr<base::Channel<std::shared_ptr<FollowedFile>>> ready_;
  std::stop_source readersStop_;
  std::vector<std::jthread> readers_;
  std::jthread watcher_;  // last: ends the readers and closes lines when it ends
};

}  // namespace kiv::processor
