#include "processor/formats/ltsv_parser.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "base/white_space.h"
#include "processor/formats/access_log_time.h"
#include "processor/formats/regexp_time_layout.h"

namespace kiv::processor {
namespace {

// Conversion faults in the words of the number parsers they stand for.
std::string syntaxError(std::string_view fn, std::string_view value) {
  return fmt::format("{}: parsing {}: invalid syntax", fn, base::Quote(value));
}
std::string rangeError(std::string_view fn, std::string_view value) {
  return fmt::format("{}: parsing {}: value out of range", fn, base::Quote(value));
}

// A decimal integer; the signed kind takes one leading sign.
template <typename Int>
std::expected<Int, std::string> toInt(std::string_view v, std::string_view fn) {
  std::string_view digits = v;
  bool negative = false;
  if (std::is_signed_v<Int> && !digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') {
    return std::unexpected(syntaxError(fn, v));
  }
  // Negative values are read with their sign so that the lowest one still fits.
  if (negative) digits = std::string_view(digits.data() - 1, digits.size() + 1);
  Int out{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (end != digits.data() + digits.size() || ec == std::errc::invalid_argument) {
    return std::unexpected(syntaxError(fn, v));
  }
  if (ec == std::errc::result_out_of_range) return std::unexpected(rangeError(fn, v));
  return out;
}

std::expected<double, std::string> toFloat(std::string_view v) {
  const std::string text(v);
  // strtod would skip leading blanks; the value has none after trimming, but be exact.
  if (text.empty() || text[0] == ' ' || (text[0] >= '\t' && text[0] <= '\r')) {
    return std::unexpected(syntaxError("strconv.ParseFloat", v));
  }
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) {
    return std::unexpected(syntaxError("strconv.ParseFloat", v));
  }
  if (errno == ERANGE && std::isinf(d)) return std::unexpected(rangeError("strconv.ParseFloat", v));
  return d;
}

std::string_view trimBrackets(std::string_view v) {
  while (!v.empty() && (v.front() == '[' || v.front() == ']')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '[' || v.back() == ']')) v.remove_suffix(1);
  return v;
}

// ISO 8601 with a zone, in the reference-time layouts: extended offset (nginx's
// $time_iso8601) and basic offset; both take "Z" and a fraction of the second.
constexpr std::string_view kIsoExtended = "2006-01-02T15:04:05Z07:00";
constexpr std::string_view kIsoBasic = "2006-01-02T15:04:05Z0700";

// An access-log time or an ISO 8601 time; nullopt when value is neither. The shape of the
// value picks the one to try: an ISO time starts with a four-digit year and "-".
std::optional<std::int64_t> parseTime(std::string_view value) {
  if (value.size() > 4 && value[4] == '-') {
    auto iso = ParseTimeLayout(kIsoExtended, value);
    if (!iso) iso = ParseTimeLayout(kIsoBasic, value);
    if (!iso) return std::nullopt;
    return iso->time_since_epoch().count();
  }
  auto time = processor::ParseAccessLogTime(value);
  if (!time) return std::nullopt;
  return *time;
}

}  // namespace

std::expected<AccessLogEntry, base::Error> ParseLtsv(std::string_view line) {
  // Values of the labels this format knows; the last piece with a label wins.
  enum Label {
    kVhost,
    kHost,
    kIdent,
    kUser,
    kTime,
    kReq,
    kStatus,
    kSize,
    kReferer,
    kUa,
    kReqtime,
    kReqtimeMicrosec,
    kApptime,
    kTakenSec,
    kForwardedfor,
    kUri,
    kProtocol,
    kMethod,
    kLabels
  };
  static constexpr std::string_view kNames[kLabels] = {
      "vhost",   "host",      "ident",        "user", "time",     "req",
      "status",  "size",      "referer",      "ua",   "reqtime",  "reqtime_microsec",
      "apptime", "taken_sec", "forwardedfor", "uri",  "protocol", "method"};
  std::optional<std::string_view> values[kLabels];

  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    const std::string_view piece = base::TrimSpace(line.substr(start, tab - start));
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      return base::Fail(fmt::format("failed to parse ltsvlog (not a ltsv): {}: not a ltsv: {}",
                                    base::CutOutside(line), base::CutOutside(line)));
    }
    const std::string_view label = base::TrimSpace(piece.substr(0, colon));
    for (int k = 0; k < kLabels; ++k) {
      if (label == kNames[k]) {
        values[k] = base::TrimSpace(piece.substr(colon + 1));
        break;
      }
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }

  AccessLogEntry e;
  const auto text = [&](Label l) { return std::string(values[l].value_or("")); };
  e.VirtualHost = text(kVhost);
  e.Host = text(kHost);
  e.RemoteLogname = text(kIdent);
  e.User = text(kUser);
  e.Request = text(kReq);
  e.Referer = text(kReferer);
  e.UserAgent = text(kUa);
  e.ForwardedFor = text(kForwardedfor);
  e.RequestURI = text(kUri);
  e.Protocol = text(kProtocol);
  e.Method = text(kMethod);

  // Numbers: "-" or nothing leaves them unset; anything else must convert.
  std::vector<std::string> faults;
  const auto number = [&](Label l, auto convert, auto& out) {
    if (!values[l] || values[l]->empty() || *values[l] == "-") return;
    auto v = convert(*values[l]);
    if (v) {
      out = *v;
    } else {
      faults.push_back(fmt::format("field {}: {}", base::Quote(kNames[l]), v.error()));
    }
  };
  const auto asInt = [](std::string_view v) { return toInt<std::int64_t>(v, "strconv.ParseInt"); };
  const auto asUint = [](std::string_view v) {
    return toInt<std::uint64_t>(v, "strconv.ParseUint");
  };
  number(kStatus, asInt, e.Status);
  number(kSize, asUint, e.Size);
  number(kReqtime, toFloat, e.ReqTime);
  number(kReqtimeMicrosec, toFloat, e.ReqTimeMicroSec);
  number(kApptime, toFloat, e.AppTime);
  number(kTakenSec, toFloat, e.TakenSec);
  if (!faults.empty()) {
    std::string msg =
        fmt::format("failed to parse ltsvlog (not a ltsv): {}: ", base::CutOutside(line));
    for (std::size_t i = 0; i < faults.size(); ++i) {
      if (i > 0) msg += '\n';
      msg += faults[i];
    }
    return base::Fail(std::move(msg));
  }

  if (values[kTime]) e.Time = parseTime(trimBrackets(*values[kTime]));

  if (e.RequestURI.empty() || e.Protocol.empty() || e.Method.empty()) {
    const auto words = base::Fields(e.Request);
    if (words.size() != 3) {
      return base::Fail(
          fmt::format("failed to parse ltsvlog (invalid request): invalid request: {}",
                      base::CutOutside(e.Request)));
    }
    if (e.Method.empty()) e.Method = words[0];
    if (e.RequestURI.empty()) e.RequestURI = words[1];
    if (e.Protocol.empty()) e.Protocol = words[2];
  }
  return e;
}

}  // namespace kiv::processor
