#pragma once
// AccessLogParser: reads one line of an Apache-style access log, in one of two formats: the
// Apache combined/common text format (optionally led by a virtual-host list) or LTSV
// (tab-separated label:value pairs). A log's format is settled by its first line that fits
// one (Guess); the parser then reads every later line of the log in that format, strictly:
// a line that does not fit is an error whose text names the line and the fault.
//
// A line without a usable time is still an entry: a time that fits the layout but names no
// date (31/Feb) or lies outside the years 1678 to 2262, an LTSV time that does not parse, or an
// LTSV line without "time". Its Time is left unset, and the source decides what its record
// carries (ParseAccessLogLine: the time the line was read).
//
// AccessLogEntry is a plain value; parsers are small values without shared state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::processor {

struct AccessLogEntry {
  std::string VirtualHost;
  std::string Host;
  std::string RemoteLogname;
  std::string User;
  // The logged time in nanoseconds since 1970-01-01 00:00:00 UTC; nullopt when the line has no
  // usable time (the zero time).
  std::optional<std::int64_t> Time;
  std::string Request;
  std::int64_t Status = 0;
  std::uint64_t Size = 0;
  std::string Referer;
  std::string UserAgent;
  std::optional<double> ReqTime;
  std::optional<double> ReqTimeMicroSec;
  std::optional<double> AppTime;
  std::optional<double> TakenSec;
  std::string ForwardedFor;
  std::string RequestURI;
  std::string Protocol;
  std::string Method;
};

class AccessLogParser {
 public:
  enum class Format { kApache, kLtsv };

  explicit AccessLogParser(Format format) : format_(format) {}

  // The parser for the format that line fits: LTSV if the line has a tab followed by "host:"
  // or "time:" and reads as LTSV, else the Apache text format if it reads as that. Otherwise
  // the Apache text parser's error.
  static std::expected<AccessLogParser, base::Error> Guess(std::string_view line);

  std::expected<AccessLogEntry, base::Error> Parse(std::string_view line) const;

  Format format() const { return format_; }

 private:
  Format format_;
};

// The entry of line with the parser of the log, guessing the format first while none has been
// settled (then parser is set). The error of the guess or of the parse otherwise. Time stays
// unset when the line has no usable time.
std::expected<AccessLogEntry, base::Error> ParseAccessLogEntry(
    std::optional<AccessLogParser>& parser, std::string_view line);

// ParseAccessLogEntry for a line that has just been read: an entry without a usable time gets
// the current time, the moment the line was read, so Time is always set.
std::expected<AccessLogEntry, base::Error> ParseAccessLogLine(
    std::optional<AccessLogParser>& parser, std::string_view line);

}  // namespace kiv::processor
