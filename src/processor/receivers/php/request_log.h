#pragma once
// The endpoint's own diagnostics: one line per answered request for standard output, and the
// report of a failed post (answered 500) for standard error. Pure formatting functions; the
// server writes each text with one call so that lines from several workers never interleave.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::processor {

// [PHP] 2019/11/05 - 11:40:08 | 200 |      1.2345ms |       127.0.0.1 | POST     "/php"
// with local time, status, latency, client address, method and path, ending in a line feed.
std::string RequestLogLine(std::chrono::system_clock::time_point now, int status,
                           std::chrono::nanoseconds latency, std::string_view client,
                           std::string_view method, std::string_view path);

// [Recovery] 2019/11/05 - 11:40:08 post failed, answered 500:
// the request line and header lines (an Authorization value replaced by "*"), a blank line,
// then the failure and a blank line.
std::string FailureReport(std::chrono::system_clock::time_point now, std::string_view failure,
                          std::string_view requestLine,
                          const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace kiv::processor
