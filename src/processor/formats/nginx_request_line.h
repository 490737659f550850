#pragma once
// NginxRequestLine: the method, URL and protocol of the request line that nginx logs as
// $request ("GET /index.html HTTP/1.1").
//
// The line is defined by the pattern ^([A-Z]+)\s+(.+?)\s+(HTTP/\d+\.\d+)$ (the URL as short as
// possible, so it may hold blanks). ParseNginxRequestLine splits the usual lines directly and
// leaves the rest to that pattern, with the same results; the pattern is compiled once per
// process. Pure functions, safe from any thread.

#include <expected>
#include <string_view>

#include "base/error.h"

namespace kiv::processor {

struct NginxRequestLine {
  std::string_view Method;
  std::string_view Url;
  std::string_view Protocol;
};

// The three parts (views into request), or "reqData is too short: 0 instead of 4" when the
// request does not have that form (nginx logs "-" for a request it could not read).
std::expected<NginxRequestLine, base::Error> ParseNginxRequestLine(std::string_view request);

// The same by the pattern alone: the reference the direct split is tested and measured against.
std::expected<NginxRequestLine, base::Error> ParseNginxRequestLineByPattern(
    std::string_view request);

}  // namespace kiv::processor
