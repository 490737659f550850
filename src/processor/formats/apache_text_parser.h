#pragma once
// The Apache text format: the line pattern (apache_line_matcher.h), then the quoted request of
// three words, status and size, and the optional quoted referer and user agent.
//   - A line whose client host is "-" while it has a virtual host has no virtual host but a
//     user with a blank in it: the words move up (host <- virtual host, user <- log name +
//     " " + user, log name <- "-").
//   - Quoted fields run to the next unescaped double quote (or to the end of the line);
//     inside, \n and \t stand for line feed and tab, a backslash before anything else for
//     that character.
//   - Status 100..599 (0 when not a number, so "-" is rejected); size 0 when not a number.
//   - A time that fits the pattern but is no valid date leaves Time unset.
// Errors read "failed to parse apachelog (<fault>): <line>...". Pure function.

#include <expected>
#include <string_view>

#include "base/error.h"
#include "processor/formats/access_log_parser.h"

namespace kiv::processor {

std::expected<AccessLogEntry, base::Error> ParseApacheText(std::string_view line);

}  // namespace kiv::processor
