#pragma once
// Logger: the process's one logger. Every entry is one line on standard output, written under
// one lock so lines never interleave. Two shapes:
//   not a terminal: time="2019-11-05T11:40:08+01:00" level=info msg="text"
//   a terminal:     ESC[36mINFO ESC[0m[0012] text padded to 44 characters
// The threshold is info, or debug when tracing; trace entries are therefore never written.
// A fatal entry is written and then the process ends with status 1.
//
// Entries are formatted into a buffer that the logger keeps, and written with one write per
// call: LogAll writes every entry of a batch (what a logging task found waiting in its queue) at
// once, so a busy queue costs one write per batch rather than one per line.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::app {

enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

class Logger {
 public:
  // Writes to out (not owned); terminal chooses the shape. Entries above threshold are dropped.
  Logger(std::FILE* out, bool terminal, Level threshold);

  void Log(Level level, std::string_view message);
  void Info(std::string_view m) { Log(Level::kInfo, m); }
  void Warn(std::string_view m) { Log(Level::kWarning, m); }
  void Debug(std::string_view m) { Log(Level::kDebug, m); }
  void Trace(std::string_view m) { Log(Level::kTrace, m); }
  void Error(const base::Error& e) { Log(Level::kError, e.text); }
  [[noreturn]] void Fatal(const base::Error& e);

  // Logs every message at level, in order, with one write for all of them.
  void LogAll(Level level, std::span<const std::string> messages);
  void LogAll(Level level, std::span<const base::Error> errors);

  // The two line shapes, exposed for tests. now is the entry's time; elapsed is the time since
  // the logger was made.
  static std::string TextLine(std::time_t now, long gmtOffsetSeconds, Level level,
                              std::string_view message);
  static std::string TerminalLine(long elapsedSeconds, Level level, std::string_view message);

 private:
  // Appends the entry to buffer_ (under mu_).
  void appendLocked(Level level, std::string_view message);
  // Writes buffer_ out and empties it (under mu_).
  void flushLocked();
  template <typename Range, typename Text>
  void logAll(Level level, const Range& items, Text text);

  std::FILE* out_;
  const bool terminal_;
  const Level threshold_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;  // guards out_, buffer_ and the time cache: one write at a time on out_
  std::string buffer_;
  // The formatted local time of the second cachedSecond_: entries of one second share it.
  std::time_t cachedSecond_ = -1;
  std::string cachedTime_;
};

}  // namespace kiv::app
