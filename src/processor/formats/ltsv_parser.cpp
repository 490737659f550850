#include "processor/formats/ltsv_parser.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>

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

// The labels this format knows.
enum class LtsvLabel {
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
};
constexpr std::array<std::string_view, 18> kLtsvLabels = {
    "vhost",   "host",      "ident",        "user", "time",     "req",
    "status",  "size",      "referer",      "ua",   "reqtime",  "reqtime_microsec",
    "apptime", "taken_sec", "forwardedfor", "uri",  "protocol", "method"};
static_assert(kLtsvLabels.size() == static_cast<std::size_t>(LtsvLabel::kMethod) + 1);

// The value of each known label in a line, trimmed; unset where the line has none.
class LtsvValues {
 public:
  std::optional<std::string_view>& operator[](LtsvLabel l) {
    return values_[static_cast<std::size_t>(l)];
  }
  const std::optional<std::string_view>& operator[](LtsvLabel l) const {
    return values_[static_cast<std::size_t>(l)];
  }

 private:
  std::array<std::optional<std::string_view>, kLtsvLabels.size()> values_;
};

std::string_view labelName(LtsvLabel l) { return kLtsvLabels[static_cast<std::size_t>(l)]; }

// Reads every "label:value" piece of line into values, the last piece with a label winning;
// false when a piece has no colon.
bool readPieces(std::string_view line, LtsvValues& values) {
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    const std::string_view piece = base::TrimSpace(line.substr(start, tab - start));
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view label = base::TrimSpace(piece.substr(0, colon));
    for (std::size_t k = 0; k < kLtsvLabels.size(); ++k) {
      if (label == kLtsvLabels[k]) {
        values[static_cast<LtsvLabel>(k)] = base::TrimSpace(piece.substr(colon + 1));
        break;
      }
    }
    if (tab == std::string_view::npos) return true;
    start = tab + 1;
  }
}

void fillTexts(const LtsvValues& values, AccessLogEntry& e) {
  const auto text = [&](LtsvLabel l) { return std::string(values[l].value_or("")); };
  e.VirtualHost = text(LtsvLabel::kVhost);
  e.Host = text(LtsvLabel::kHost);
  e.RemoteLogname = text(LtsvLabel::kIdent);
  e.User = text(LtsvLabel::kUser);
  e.Request = text(LtsvLabel::kReq);
  e.Referer = text(LtsvLabel::kReferer);
  e.UserAgent = text(LtsvLabel::kUa);
  e.ForwardedFor = text(LtsvLabel::kForwardedfor);
  e.RequestURI = text(LtsvLabel::kUri);
  e.Protocol = text(LtsvLabel::kProtocol);
  e.Method = text(LtsvLabel::kMethod);
}

// Converts the number labels into e: "-" or nothing leaves a number unset, anything else must
// convert. Returns the faults of those that do not, one a line, or nothing.
std::string fillNumbers(const LtsvValues& values, AccessLogEntry& e) {
  std::string faults;
  const auto number = [&](LtsvLabel l, auto convert, auto& out) {
    if (!values[l] || values[l]->empty() || *values[l] == "-") return;
    auto v = convert(*values[l]);
    if (v) {
      out = *v;
      return;
    }
    if (!faults.empty()) faults += '\n';
    faults += fmt::format("field {}: {}", base::Quote(labelName(l)), v.error());
  };
  const auto asInt = [](std::string_view v) { return toInt<std::int64_t>(v, "strconv.ParseInt"); };
  const auto asUint = [](std::string_view v) {
    return toInt<std::uint64_t>(v, "strconv.ParseUint");
  };
  number(LtsvLabel::kStatus, asInt, e.Status);
  number(LtsvLabel::kSize, asUint, e.Size);
  number(LtsvLabel::kReqtime, toFloat, e.ReqTime);
  number(LtsvLabel::kReqtimeMicrosec, toFloat, e.ReqTimeMicroSec);
  number(LtsvLabel::kApptime, toFloat, e.AppTime);
  number(LtsvLabel::kTakenSec, toFloat, e.TakenSec);
  return faults;
}

// Takes the method, URI and protocol that the labels left empty from the three words of the
// request; false when it is not three words.
bool fillRequestLine(AccessLogEntry& e) {
  if (!e.RequestURI.empty() && !e.Protocol.empty() && !e.Method.empty()) return true;
  const auto words = base::Fields(e.Request);
  if (words.size() != 3) return false;
  if (e.Method.empty()) e.Method = words[0];
  if (e.RequestURI.empty()) e.RequestURI = words[1];
  if (e.Protocol.empty()) e.Protocol = words[2];
  return true;
}

}  // namespace

std::expected<AccessLogEntry, base::Error> ParseLtsv(std::string_view line) {
  LtsvValues values;
  if (!readPieces(line, values)) {
    return base::Fail(fmt::format("failed to parse ltsvlog (not a ltsv): {}: not a ltsv: {}",
                                  base::CutOutside(line), base::CutOutside(line)));
  }
  AccessLogEntry e;
  fillTexts(values, e);
  if (const std::string faults = fillNumbers(values, e); !faults.empty()) {
    return base::Fail(fmt::format("failed to parse ltsvlog (not a ltsv): {}: {}",
                                  base::CutOutside(line), faults));
  }
  if (values[LtsvLabel::kTime]) e.Time = parseTime(trimBrackets(*values[LtsvLabel::kTime]));
  if (!fillRequestLine(e)) {
    return base::Fail(fmt::format("failed to parse ltsvlog (invalid request): invalid request: {}",
                                  base::CutOutside(e.Request)));
  }
  return e;
}

}  // namespace kiv::processor
