/*
 * Turns log entries into lines of text and writes them to a stdio stream in one of two shapes,
 * chosen when the logger is made. An entry above the threshold is dropped before the lock is
 * taken. The rest are formatted into a shared buffer and flushed under that same lock, so the
 * buffer is empty again whenever the lock is free. The static line functions use the same
 * formatters on a string of their own, without the lock.
 */
#include "app/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>

#include "base/format.h"

namespace kiv::app {
namespace {

// Indexed by the value of Level, as are the two tables below, so all three must keep the enum's
// order and length.
constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning",
                                       "info",  "debug", "trace"};
constexpr std::string_view kShort[] = {"PANI", "FATA", "ERRO", "WARN", "INFO", "DEBU", "TRAC"};
constexpr int kColours[] = {31, 31, 31, 33, 36, 37, 37};

// A colon is not in the set, so every formatted time ends up quoted. An empty value counts as
// bare.
bool bare(std::string_view v) {
  for (const char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' ||
                    c == '+';
    if (!ok) return false;
  }
  return true;
}

void appendValue(std::string& out, std::string_view v) {
  if (bare(v)) {
    out += v;
  } else {
    out += base::Quote(v);
  }
}

// Local time as 2019-11-05T11:40:08+01:00 (Z for UTC).
std::string formatTime(std::time_t now, long gmtOffsetSeconds) {
  std::tm local{};
  // The offset is added first and gmtime_r then splits the sum, so the fields read as local time
  // whatever the process's own zone is.
  const std::time_t shifted = now + gmtOffsetSeconds;
  gmtime_r(&shifted, &local);
  std::string zone = "Z";
  if (gmtOffsetSeconds != 0) {
    // The sign is taken off before dividing: -12600 gives 12600, then 3 hours and 1800 / 60 = 30
    // minutes, printed as -03:30.
    const long off = gmtOffsetSeconds < 0 ? -gmtOffsetSeconds : gmtOffsetSeconds;
    zone =
        fmt::format("{}{:02}:{:02}", gmtOffsetSeconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     zone);
}

void appendTextLine(std::string& out, std::string_view time, Level level,
                    std::string_view message) {
  out += "time=";
  appendValue(out, time);
  out += " level=";
  out += kNames[static_cast<int>(level)];
  if (!message.empty()) {
    out += " msg=";
    appendValue(out, message);
  }
  out += '\n';
}

void appendTerminalLine(std::string& out, long elapsedSeconds, Level level,
                        std::string_view message) {
  // Some messages end in a newline of their own, which would break the padded line in two; only
  // one is removed.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  const int i = static_cast<int>(level);
  // The width is a minimum: a message longer than 44 characters is written whole.
  fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m[{:04}] {:<44} \n", kColours[i],
                 kShort[i], elapsedSeconds, message);
}

}  // namespace

Logger::Logger(std::FILE* out, bool terminal, Level threshold)
    : out_(out),
      terminal_(terminal),
      threshold_(threshold),
      start_(std::chrono::steady_clock::now()) {}

std::string Logger::TextLine(std::time_t now, long gmtOffsetSeconds, Level level,
                             std::string_view message) {
  std::string line;
  appendTextLine(line, formatTime(now, gmtOffsetSeconds), level, message);
  return line;
}

std::string Logger::TerminalLine(long elapsedSeconds, Level level, std::string_view message) {
  std::string line;
  appendTerminalLine(line, elapsedSeconds, level, message);
  return line;
}

void Logger::appendLocked(Level level, std::string_view message) {
  if (terminal_) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
    appendTerminalLine(buffer_, static_cast<long>(elapsed.count()), level, message);
    return;
  }
  const std::time_t now = std::time(nullptr);
  // Starts at -1, so the first entry fills the cache. The offset is read anew with each new
  // second, so a change to summer time shows at once.
  if (now != cachedSecond_) {
    std::tm local{};
    localtime_r(&now, &local);
    cachedTime_ = formatTime(now, local.tm_gmtoff);
    cachedSecond_ = now;
  }
  appendTextLine(buffer_, cachedTime_, level, message);
}

void Logger::flushLocked() {
  if (buffer_.empty()) return;
  std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
  std::fflush(out_);
  buffer_.clear();
}

void Logger::Log(Level level, std::string_view message) {
  // Levels grow less severe as their value rises, so greater means less important.
  if (level > threshold_) return;
  std::lock_guard lock(mu_);
  appendLocked(level, message);
  flushLocked();
}

// Holds the lock across the whole batch, so no other thread's entry lands between its lines.
template <typename Range, typename Text>
void Logger::logAll(Level level, const Range& items, Text text) {
  if (level > threshold_ || items.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& item : items) appendLocked(level, text(item));
  flushLocked();
}

void Logger::LogAll(Level level, std::span<const std::string> messages) {
  logAll(level, messages, [](const std::string& m) -> std::string_view { return m; });
}

void Logger::LogAll(Level level, std::span<const base::Error> errors) {
  logAll(level, errors, [](const base::Error& e) -> std::string_view { return e.text; });
}

void Logger::Fatal(const base::Error& e) {
  Log(Level::kFatal, e.text);
  // _Exit need not flush stdio buffers, so every open stream is flushed here first.
  std::fflush(nullptr);
  // Other threads may still run; end without running static destructors under their feet.
  std::_Exit(1);
}

}  // namespace kiv::app
