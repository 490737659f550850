#pragma once
// Logger: the process's one logger. Every entry is one line on standard output, written under
// one lock so lines never interleave. Two shapes:
//   not a terminal: time="2019-11-05T11:40:08+01:00" level=info msg="text"
//   a terminal:     ESC[36mINFO ESC[0m[0012] text padded to 44 characters
// The threshold is info, or debug when tracing; trace entries are therefore never written.
// A fatal entry is written and then the process ends with status 1.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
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

  // The two line shapes, exposed for tests. now is the entry's time; elapsed is the time since
  // the logger was made.
  static std::string TextLine(std::time_t now, long gmtOffsetSeconds, Level level,
                              std::string_view message);
  static std::string TerminalLine(long elapsedSeconds, Level level, std::string_view message);

 private:
  std::FILE* out_;
  const bool terminal_;
  const Level threshold_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;  // one entry at a time on out_
};

}  // namespace kiv::app
