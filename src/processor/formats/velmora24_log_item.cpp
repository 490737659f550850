/*
 * Splits a log line with the matcher, turns its date groups into nanoseconds and copies the other
 * groups into an item. A line fails only when the pattern does not match or its time cannot be
 * read; a bad number becomes 0 instead. The parser remembers the last good time between calls, so
 * Parse changes its object.
 */
#include "processor/formats/velmora24_log_item.h"

#include <fmt/format.h>

#include <charconv>

#include "base/white_space.h"
#include "processor/formats/access_log_time.h"

namespace kiv::processor {
namespace {

// group 1-based
enum Group {
  // The values follow the order of the groups in kPattern, so a group added there shifts the later
  // ones. The groups after kUserAgent must match but are not read.
  kVirtualHost = 1,
  kClient,
  kUser,
  kDay,
  kMonth,
  kYear,
  kHour,
  kMinute,
  kSecond,
  kZone,
  kMethod,
  kUrl,
  kProtocol,
  kStatus,
  kSize,
  kReferer,
  kUserAgent,
};

// A decimal number, or 0 when text is not one (or does not fit).
std::int64_t numberOrZero(std::string_view text) {
  // from_chars takes a minus sign but rejects a plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits followed by other text count as no number: "12x" gives 0, not 12.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// The offset of a zone that parsed as sign and hhmm.
int zoneOffset(std::string_view zone) {
  // "+0530" gives 5 * 60 + 30 = 330 minutes, hence 19800 seconds; "-0530" gives -19800.
  const int minutes =
      ((zone[1] - '0') * 10 + (zone[2] - '0')) * 60 + (zone[3] - '0') * 10 + (zone[4] - '0');
  return (zone[0] == '-' ? -60 : 60) * minutes;
}

}  // namespace

const char* const Velmora24LineParser::kPattern =
    R"re(^(.+?)\*\*\*(.+?)\s+-\s+(.+?)\s+\[(\d\d)/(\w+)/(\d\d\d\d):(\d\d):(\d\d):(\d\d)\s+)re"
    R"re((.+?)\]\s+"(.+?)\s+(.+?)\s+(.+?)"\s+(\d+)\s+(.+?)\s+"(.+?)"\s+"(.+?)"\s+)re"
    R"re("Traffic\s+IN:(\d+)\s+OUT:(\d+)"\s+"ReqTime:(\d)\s+sec"\s+"Pid:(\d+)"\s+)re"
    R"re("Client:\s*(.+?)")re";

std::expected<std::int64_t, base::Error> Velmora24LineParser::timeOf(
    const Velmora24LineMatcher::Groups& g) {
  // "DD/Mon/YYYY:hh:mm:ss zone": in the line itself unless more than one blank comes before
  // the zone.
  std::string_view time(g[kDay].data(), g[kZone].data() + g[kZone].size() - g[kDay].data());
  // Declared out here because time may view it until the end of the method.
  std::string spaced;
  if (g[kZone].data() != g[kSecond].data() + g[kSecond].size() + 1 ||
      g[kSecond].data()[g[kSecond].size()] != ' ') {
    spaced = fmt::format("{}/{}/{}:{}:{}:{} {}", g[kDay], g[kMonth], g[kYear], g[kHour], g[kMinute],
                         g[kSecond], g[kZone]);
    time = spaced;
  }
  if (time == timeText_) return timeNanos_;
  auto nanos = processor::ParseAccessLogTime(time);
  // A failed time leaves the remembered text and value as they were, still a matching pair.
  if (nanos) {
    timeText_.assign(time);
    timeNanos_ = *nanos;
  }
  return nanos;
}

std::expected<Velmora24LogItem, base::Error> Velmora24LineParser::Parse(std::string_view line) {
  Velmora24LineMatcher::Groups g;
  if (!matcher_.Match(line, g)) return std::unexpected(base::Error("no match"));
  const auto text = [&](Group i) { return g[i]; };

  // Must succeed before zoneOffset runs, which indexes five characters of the zone without
  // checking its length.
  auto nanos = timeOf(g);
  if (!nanos) return std::unexpected(std::move(nanos.error()));

  Velmora24LogItem item;
  item.Time = *nanos;
  item.ZoneOffset = zoneOffset(text(kZone));
  item.VirtualHost = text(kVirtualHost);
  item.Source = base::TrimSpace(text(kClient));
  item.User = text(kUser);
  item.Method = text(kMethod);
  item.URL = text(kUrl);
  item.Protocol = text(kProtocol);
  item.Status = numberOrZero(text(kStatus));
  item.Size = numberOrZero(text(kSize));
  item.Referer = text(kReferer);
  item.UserAgent = text(kUserAgent);
  return item;
}

}  // namespace kiv::processor
