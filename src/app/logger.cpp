#include "app/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "base/format.h"

namespace kiv::app {
namespace {

constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning",
                                       "info",  "debug", "trace"};
constexpr std::string_view kShort[] = {"PANI", "FATA", "ERRO", "WARN", "INFO", "DEBU", "TRAC"};
constexpr int kColours[] = {31, 31, 31, 33, 36, 37, 37};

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

}  // namespace

Logger::Logger(std::FILE* out, bool terminal, Level threshold)
    : out_(out),
      terminal_(terminal),
      threshold_(threshold),
      start_(std::chrono::steady_clock::now()) {}

std::string Logger::TextLine(std::time_t now, long gmtOffsetSeconds, Level level,
                             std::string_view message) {
  std::tm local{};
  const std::time_t shifted = now + gmtOffsetSeconds;
  gmtime_r(&shifted, &local);
  std::string zone = "Z";
  if (gmtOffsetSeconds != 0) {
    const long off = gmtOffsetSeconds < 0 ? -gmtOffsetSeconds : gmtOffsetSeconds;
    zone =
        fmt::format("{}{:02}:{:02}", gmtOffsetSeconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  }
  const std::string time =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, zone);
  std::string line = "time=";
  appendValue(line, time);
  line += " level=";
  line += kNames[static_cast<int>(level)];
  if (!message.empty()) {
    line += " msg=";
    appendValue(line, message);
  }
  line += '\n';
  return line;
}

std::string Logger::TerminalLine(long elapsedSeconds, Level level, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  const int i = static_cast<int>(level);
  return fmt::format("\x1b[{}m{}\x1b[0m[{:04}] {:<44} \n", kColours[i], kShort[i], elapsedSeconds,
                     message);
}

void Logger::Log(Level level, std::string_view message) {
  if (level > threshold_) return;
  std::string line;
  if (terminal_) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
    line = TerminalLine(static_cast<long>(elapsed.count()), level, message);
  } else {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    line = TextLine(now, local.tm_gmtoff, level, message);
  }
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void Logger::Fatal(const base::Error& e) {
  Log(Level::kFatal, e.text);
  std::fflush(nullptr);
  // Other threads may still run; end without running static destructors under their feet.
  std::_Exit(1);
}

}  // namespace kiv::app
