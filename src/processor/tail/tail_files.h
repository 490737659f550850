#pragma once
// TailFiles: the file follower embedded in the tailing sources. It turns a list of file-name
// patterns into one queue of lines, lineChan (1000 lines).
//
// Its discovery task (tailFiles) looks once a second, for every pattern, for the newest
// matching regular file (".gz" files never count; directories, named pipes and sockets are
// passed over) and keeps exactly one FileFollower per pattern on it: when a newer file
// starts to match, the old follower is stopped and the new file is followed from its end.
// Per follower a forwarding task takes the follower's lines as they are ready, up to
// kForwardBatch at a time (the follower reads on that task, only as lines are taken) and puts
// them into lineChan, blocking while it is full, so no line is dropped: the followers slow down to
// the pace of the reader of lineChan instead. Lines of one file keep their order; lines of
// different files interleave as they arrive.
//
// Reports go to the Channels: errors "glob error for %s: %s", "stat error %s - %s: %s",
// "tail error %s: %s" to ErrorChan, and "new tail for %s: %s (%s)\n" to InfoChan.
//
// Ending: Finish takes no new input but lets every follower hand over what it had read (and
// read the files moved away from its name to their end); once all of it is in lineChan, the
// queue is closed, so the source reads it until it yields nothing. Stop ends everything at
// once and waits for it.
//
// Ownership: the discovery task alone owns the current-file and follower maps and every
// follower and forwarding task, and ends and joins them all when it ends. lineChan belongs to
// this object; its one reader is the source's Process. The Config and Channels given to Start
// must outlive Stop.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "config/config.h"
#include "processor/channels.h"

namespace kiv::processor {

class TailFiles {
 public:
  static constexpr std::size_t kLineQueueCapacity = 1000;
  // lineChan's capacity: what a follower read at one look at a busy file goes over in one
  // hand-over, so the source wakes once per look rather than once per few dozen lines.
  static constexpr std::size_t kForwardBatch = 1000;
  static constexpr std::chrono::seconds kDiscoveryInterval{1};

  explicit TailFiles(std::size_t capacity = kLineQueueCapacity) : lineChan_(capacity) {}
  ~TailFiles() { Stop(); }
  TailFiles(const TailFiles&) = delete;
  TailFiles& operator=(const TailFiles&) = delete;

  // The lines of every followed file. Closed once everything has ended.
  base::Channel<std::string>& lineChan() { return lineChan_; }

  // Starts the discovery task on patterns (once per object); base::SplitList gives them from
  // an option value, where an empty piece matches nothing. Reads TailPoll of config.
  void Start(std::vector<std::string> patterns, const config::Config& config, Channels& channels);

  // Ends discovery and lets the followers hand over what they had read, then closes lineChan;
  // returns at once. The reader of lineChan must go on reading until it is closed.
  void Finish();

  // Ends discovery, every follower and every forwarding task, and waits for them: a
  // forwarding task that waits for room in lineChan gives up its lines. Afterwards nothing of
  // this object sends on the Channels or on lineChan. Lines already in lineChan stay there.
  void Stop();

 private:
  struct Tail;

  void tailFiles(std::stop_token stop, const std::vector<std::string>& patterns, bool poll,
                 Channels& channels);

  base::Channel<std::string> lineChan_;
  // Requested by Stop: forwarding tasks give up waiting for room in lineChan.
  std::stop_source abandon_;
  std::jthread discovery_;
};

}  // namespace kiv::processor
