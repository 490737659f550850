#pragma once
// FileFollower: follows one file by name as a web server appends to it, and hands over every
// complete line (the bytes before a line feed, a carriage return included) in file order.
//   - Starts at the end of the file, positioned before Start returns, at its beginning (a
//     file new to the caller), or at an offset where an earlier run left off (from the
//     beginning when the file is shorter). A file missing at the start is waited for and read
//     from its beginning: it is new. Only regular files are read: nothing is opened in a way that
//     could block (a named pipe under the name ends the follower).
//   - A last line without its line feed is held back until the line feed arrives.
//   - A line longer than kMaxLine is not kept: it is dropped up to its line feed and counted
//     (Skipped), so that the follower's memory stays bounded whatever is written.
//   - Removed or moved away: the file that gets the name (waited for) is read from its
//     beginning, while the old file is still read through the descriptor held on it, for as
//     long as it grows: a web server writes there until it reopens its log, however long that
//     takes. Once the old file has not grown for kMovedQuiet it is closed. Lines of one file
//     keep their order; lines of the old and the new file interleave.
//   - Cut short: the file is opened again and read from its beginning.
//   - Change detection by inotify, or by looking at the file's status every 250 ms; files
//     moved away are looked at every 250 ms in both kinds.
//   - Stop: the lines already read from the followed file are still handed over, and every
//     file moved away is read to its end; then the stream ends. Nothing else is read.
//   - Release (another file has taken over): the followed file is read on like a file moved
//     away, as long as it grows, and nothing else is opened under the name; the stream ends
//     once it has been quiet for kMovedQuiet.
//   - Ends as well when reading fails or the file cannot be opened again for another reason
//     than its absence (files moved away are still read to their end); its own diagnostics
//     are not reported to anyone.
//
// Lines are handed over without any queue: NextBlock reads (or waits for) the next lines only
// when its taker asks for them, on the taker's thread, so a taker that cannot pass a line on
// stops the reading and the file itself buffers the backlog. A block is lines of one file that
// follow each other in it, with the file's identity and the offset of its first line, so the
// taker knows where each line ends. NextBlock, Followed and TakeDone are called by one task
// at a time; Stop may be called from any thread and ends a NextBlock that waits.
// The follower owns its change watch and the open files.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/line_reader.h"
#include "base/metrics.h"
#include "processor/follow/change_watch.h"
#include "processor/follow/file_identity.h"

namespace kiv::processor {

class FileFollower {
 public:
  enum class Detection { kNotify, kPoll };
  // Where the file found at the start is read from: kOffset is a given offset, or the
  // beginning when the file is shorter.
  enum class From { kEnd, kBeginning, kOffset };

  // Where lines come from.
  struct Origin {
    std::optional<FileIdentity> file;  // nullopt when the file's identity cannot be read
    std::uint64_t offset = 0;          // of a block's first line, or how far reading has come
  };

  // How long a file moved away is still read after it last grew.
  static constexpr std::chrono::seconds kMovedQuiet{5};
  // A file that keeps growing is read again at most this long after the last change woke the
  // follower: what a busy server writes meanwhile is read in one go, so the follower and the
  // tasks after it wake once per pause rather than once per write, which costs noticeably less
  // CPU on a busy log (bench/README.md). A change after a quiet spell is read at once; a
  // record of a busy log is published at most this much later, a fifth of the polling period.
  static constexpr std::chrono::milliseconds kReadPause{50};
  // The longest line handed over, without its line feed.
  static constexpr std::size_t kMaxLine = 1 << 20;

  // Starts following path (from kOffset: at offset at); the error when the change watch cannot
  // be set up.
  static std::expected<std::unique_ptr<FileFollower>, base::Error> Start(std::string path,
                                                                         Detection detection,
                                                                         From from = From::kEnd,
                                                                         std::uint64_t at = 0);
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // The next line (waiting at the end of the file until there is one), then the lines right
  // after it in the same file that can be read without waiting, up to max lines in all,
  // appended to out in order, each followed by a line feed (a line holds none): one buffer for
  // the lines of one look, not a string per line. origin tells the file and where the first
  // line starts. A line over kMaxLine ends the block before it. False once the follower has
  // ended (out untouched). A line skipped where the follower would wait ends the call early,
  // true with out untouched, so that the taker can report it at once.
  bool NextBlock(std::string& out, std::size_t max, Origin& origin);

  // The file followed under the name and how far it has been read, when one is open and its
  // identity is known.
  std::optional<Origin> Followed();
  // The files let go since the last call (moved away and quiet, cut short, or unreadable), each
  // with the offset up to which its lines were handed over; only files whose identity was
  // known. Files still read when the follower stops are not among them: they are not done.
  std::vector<Origin> TakeDone() { return std::exchange(done_, {}); }

  // How many lines longer than kMaxLine have been skipped so far. Read by the task calling
  // NextBlock.
  std::size_t Skipped() const { return skipped_; }
  // The size of the largest line buffer of the open files: at most kMaxLine + 1 bytes.
  // Read by the task calling NextBlock.
  std::size_t BufferSize() const;

  // Tells the follower to end, for the given reason; returns at once.
  void Stop(std::string_view reason);
  // Tells the follower to let go of the name, for the given reason: it reads the file it
  // follows (and those moved away) until each has been quiet for kMovedQuiet, then ends.
  // Returns at once; a Stop afterwards still ends it sooner.
  void Release(std::string_view reason);
  std::string StopReason() const;

  const std::string& Path() const { return path_; }

 private:
  // Where the follower is with the file under its name. Every change of state is one of the
  // transitions below; the files moved away are read beside it in every state but kEnded.
  //
  //   kAwaitingName --opened--> kReading --at end--> kAtEnd --grown--> kReading
  //   kReading, kAtEnd --moved away/removed (retire)--> kAwaitingName
  //   kReading, kAtEnd --cut short (reopen)--> kAwaitingName
  //   kAwaitingName, kReading, kAtEnd --released (letGo)--> kReleased --all quiet--> kEnded
  //   any but kEnded --stop or failure (beginFinishing)--> kFinishing --all handed over--> kEnded
  enum class State {
    kAwaitingName,  // the file that has (or gets) the name is read from its beginning
    kReading,       // the followed file may have more lines
    kAtEnd,         // the followed file is read to its end: wait for a change
    kReleased,      // no file followed under the name any more: only files moved away are read
    kFinishing,     // stopped or failed: hand over the rest of what was read, then end
    kEnded,
  };

  // One open file and the lines read from it.
  struct Reading {
    base::UniqueFd fd;
    std::unique_ptr<base::LineReader> reader;
    off_t from = 0;                  // where reading started
    std::optional<FileIdentity> id;  // once known (identify)

    // Offset just past the last line handed over or skipped.
    off_t delivered() const { return from + static_cast<off_t>(reader->Consumed()); }
  };
  // A file moved away from the name, still read through its descriptor.
  struct Moved {
    Reading file;
    off_t size = 0;  // bytes read when last found at its end
    std::chrono::steady_clock::time_point grewAt;
    // Found at its end: not read again before then, unless a wait ends first.
    std::chrono::steady_clock::time_point restUntil;
  };
  enum class Opened { kOpened, kAbsent, kFailed };

  FileFollower(std::string path, std::unique_ptr<ChangeWatch> watch, base::UniqueFd fd,
               State state);

  // A reader of fd from offset from on.
  static Reading reading(base::UniqueFd fd, off_t from);
  // The next line of file, counting the lines skipped on the way; nullopt at its end, and
  // kError on a failure. lineFrom_ names the file of the line.
  std::optional<std::string_view> readLine(Reading& file, base::LineReader::Result& result);
  // Whether a skip has not yet ended a wait (NextBlock).
  bool skipToTell();
  // The identity of file, read once it has a first line.
  const std::optional<FileIdentity>& identify(Reading& file);
  // file is let go: counted among the files done with (TakeDone).
  void doneWith(Reading& file);

  // The next line; nullopt once ended, and where it would wait after a line was skipped. The
  // line lies in a reader's buffer: it stays valid until the follower reads again.
  std::optional<std::string_view> nextLine();
  // The line right after the last one read from file, to extend a block; nullopt where the
  // block ends instead: no further line for now, a line over kMaxLine begins, or a stop or
  // release is to be taken first.
  std::optional<std::string_view> nextOfSame(Reading& file);

  // In kAwaitingName: opens the file under the name, from its beginning, and starts watching
  // it; kReading or what the watch found.
  Opened open();
  // In kReading: the next line of the followed file; nullopt at its end (kAtEnd) or on a
  // failure (kFinishing).
  std::optional<std::string_view> readCurrent();
  // The next line of a file moved away. Files found at their end rest until the next wait or
  // for a polling period; toTheEnd (finishing) reads each to its end and then lets it go,
  // otherwise a file goes once it has not grown for kMovedQuiet.
  std::optional<std::string_view> nextMoved(bool toTheEnd);
  // A wait has ended: the files moved away are read again.
  void wakeMoved();
  // In kAtEnd: waits for a change of the followed file (while files moved away are read, at
  // most a polling period) and makes the transition it calls for.
  void wait();
  // The transition for what the watch reports about the followed file.
  void changed(Change change);
  // Moved away or removed: the followed file joins the files moved away; kAwaitingName.
  void retire();
  // Cut short: the followed file is let go; kAwaitingName.
  void reopen();
  // Released: the followed file joins the files moved away; kReleased.
  void letGo();
  // In kReleased: the next line of the files moved away, waiting for one at most until each is
  // quiet; then kEnded.
  std::optional<std::string_view> nextReleased();
  // Stopped or failed: kFinishing, remembering how much of the followed file was read.
  void beginFinishing();
  // In kFinishing: the rest of what had been read; then kEnded.
  std::optional<std::string_view> finish();

  const std::string path_;
  base::Counter& linesRead_;  // this file's count on the metrics page
  std::unique_ptr<ChangeWatch> watch_;
  std::stop_source stop_;
  std::stop_source release_;
  mutable std::mutex mu_;  // guards stopReason_
  std::string stopReason_;

  // Reading state, used by the task calling NextBlock alone.
  State state_;
  Reading current_;                               // the followed file, unless awaiting one
  std::deque<Moved> moved_;                       // oldest first
  std::chrono::steady_clock::time_point wokeAt_;  // when the last wait ended
  off_t readUpTo_ = 0;           // in kFinishing: bytes of the followed file read when it began
  std::size_t skipped_ = 0;      // lines over kMaxLine dropped
  std::size_t told_ = 0;         // skipped lines that have ended a wait
  Reading* lineFrom_ = nullptr;  // the file of the line readLine returned last
  std::vector<Origin> done_;     // files let go, not yet taken
};

}  // namespace kiv::processor
