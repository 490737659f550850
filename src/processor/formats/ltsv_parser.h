#pragma once
// LTSV access-log lines: tab-separated "label:value" pieces, each piece and its label and
// value trimmed of white space; unknown labels ignored, a repeated label keeps its last value.
//   vhost host ident user time req status size referer ua reqtime reqtime_microsec apptime
//   taken_sec forwardedfor uri protocol method
// Number labels (status: signed, size: unsigned, the times: floating point) left unset by
// "-" or an empty value. The request's method, URI and protocol come from "method", "uri" and
// "protocol" when all three are given, else from the three words of "req".
// "time", with any "[" and "]" around it, is an access-log time or an ISO 8601 time with "Z" or
// a zone offset and an optional fraction (nginx's $time_iso8601, "2019-11-05T11:40:08+01:00");
// a time that is neither, or no "time" at all, leaves Time unset.
// Errors read "failed to parse ltsvlog (<fault>)...". Pure function.

#include <expected>
#include <string_view>

#include "base/error.h"
#include "processor/formats/access_log_parser.h"

namespace kiv::processor {

std::expected<AccessLogEntry, base::Error> ParseLtsv(std::string_view line);

}  // namespace kiv::processor
