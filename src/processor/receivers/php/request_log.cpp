/*
 * Both texts are built in memory and returned, each with the same local-time stamp. That stamp
 * comes from a cache that every thread keeps for itself, so workers can format at once without a
 * lock. The time is an argument; the clock is never read here.
 */
#include "processor/receivers/php/request_log.h"

#include <fmt/format.h>
#include <strings.h>

#include <ctime>

#include "base/duration.h"
#include "base/format.h"

namespace kiv::processor {
namespace {

// The reference is to this thread's cached text, which the next call for another second
// overwrites, so callers format it at once.
const std::string& localTime(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Requests come many to a second: the text of the last second is kept per thread.
  thread_local std::time_t lastSecond = -1;
  thread_local std::string lastText;
  if (t == lastSecond) return lastText;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
  lastText.assign(buf, n);
  lastSecond = t;
  return lastText;
}

}  // namespace

std::string RequestLogLine(std::chrono::system_clock::time_point now, int status,
                           std::chrono::nanoseconds latency, std::string_view client,
                           std::string_view method, std::string_view path) {
  // The widths are minimums: a longer address or duration is printed whole and pushes the later
  // columns right.
  return fmt::format("[PHP] {} | {:3} | {:>13} | {:>15} | {:<7} \"{}\"\n", localTime(now), status,
                     base::FormatDuration(latency), client, method, path);
}

std::string FailureReport(std::chrono::system_clock::time_point now, std::string_view failure,
                          std::string_view requestLine,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  // The poster's texts are cut, so that one post cannot make an endless report.
  std::string out = fmt::format("[Recovery] {} post failed, answered 500:\n{}\n", localTime(now),
                                base::CutOutside(requestLine));
  for (const auto& [name, value] : headers) {
    // Header names compare without regard to case, so "authorization" is masked too.
    const bool secret = strcasecmp(name.c_str(), "Authorization") == 0;
    out += fmt::format("{}: {}\n", base::CutOutside(name),
                       secret ? std::string("*") : base::CutOutside(value));
  }
  out += fmt::format("\n{}\n\n", failure);
  return out;
}

}  // namespace kiv::processor
