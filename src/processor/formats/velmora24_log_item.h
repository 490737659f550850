#pragma once
// Velmora24LogItem: one line of the shop's extended access log, and the parser that fills it.
// A line looks like
//   www.shop.example***192.0.2.1 - - [05/Nov/2019:11:40:08 +0100] "GET /a HTTP/1.1" 200 512
//   "-" "Mozilla/5.0" "Traffic IN:310 OUT:2048" "ReqTime:0 sec" "Pid:4711" "Client: 192.0.2.1"
// (one line): virtual host and client joined by "***", then an Apache-style line with quoted
// traffic, request-time (one digit), process and client fields; text after the last is
// ignored. The parser is used by one thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "processor/formats/velmora24_line_matcher.h"

namespace kiv::processor {

struct Velmora24LogItem {
  std::int64_t Time = 0;       // the logged time, nanoseconds since the Unix epoch
  int ZoneOffset = 0;          // its zone offset as logged, seconds east of UTC
  std::int64_t Timestamp = 0;  // not filled
  std::string Source;          // the client after "***", trimmed
  std::string Protocol;
  std::string VirtualHost;  // before "***"
  std::string Method;
  std::string URL;
  std::int64_t Status = 0;
  std::int64_t Size = 0;         // 0 when the size is not a number ("-")
  std::int64_t ElapsedTime = 0;  // not filled
  std::string Referer;
  std::string UserAgent;
  std::string User;

  bool operator==(const Velmora24LogItem&) const = default;
};

class Velmora24LineParser {
 public:
  // The line pattern (RE2 syntax, every byte one character), anchored at the start of the
  // line only. Velmora24LineMatcher matches it.
  static const char* const kPattern;

  // The item of a line. Errors: "no match" for a line of another layout, or the time parser's
  // message (it quotes the time and names the fault, e.g. an hour of 24).
  std::expected<Velmora24LogItem, base::Error> Parse(std::string_view line);

 private:
  // The time of the line's groups, read anew only when its text differs from the last line's:
  // the lines of a busy log share their second.
  std::expected<std::int64_t, base::Error> timeOf(const Velmora24LineMatcher::Groups& g);

  Velmora24LineMatcher matcher_;
  std::string timeText_;  // the last time read well, as the time parser takes it
  std::int64_t timeNanos_ = 0;
};

}  // namespace kiv::processor
