#include "processor/receivers/syslog/syslog_header.h"

#include <array>
#include <chrono>
#include <ctime>
#include <optional>

#include "processor/receivers/syslog/syslog_framing.h"

namespace kiv::processor {
namespace {

constexpr std::int64_t kNanos = 1'000'000'000;
// Seconds since the epoch that nanoseconds in 64 bits can hold (years 1678 to 2262).
constexpr std::int64_t kMaxSeconds = 9'223'372'035;

// A read position in a message; every parse step either advances it or fails.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool Done() const { return pos_ >= s_.size(); }
  char Peek() const { return Done() ? '\0' : s_[pos_]; }
  std::string_view Rest() const { return s_.substr(pos_); }
  std::size_t Pos() const { return pos_; }
  void Seek(std::size_t pos) { pos_ = pos; }
  // The text from start up to the position.
  std::string_view Since(std::size_t start) const { return s_.substr(start, pos_ - start); }

  bool Eat(char c) {
    if (Peek() != c || Done()) return false;
    ++pos_;
    return true;
  }

  // Exactly n decimal digits.
  bool Digits(int n, int& value) {
    if (s_.size() - pos_ < static_cast<std::size_t>(n)) return false;
    value = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  // One to max decimal digits (as many as there are).
  bool SomeDigits(int max, int& value, int& count) {
    value = 0;
    count = 0;
    while (count < max && !Done() && Peek() >= '0' && Peek() <= '9') {
      value = value * 10 + (Peek() - '0');
      ++pos_;
      ++count;
    }
    return count > 0;
  }

  // A run of 1 to max printable US-ASCII characters (33..126) other than those in stops.
  std::optional<std::string_view> Name(std::size_t max, std::string_view stops = {}) {
    const std::size_t start = pos_;
    while (!Done()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c < 33 || c > 126 || stops.find(static_cast<char>(c)) != std::string_view::npos) break;
      ++pos_;
    }
    const std::size_t n = pos_ - start;
    if (n == 0 || n > max) {
      pos_ = start;
      return std::nullopt;
    }
    return s_.substr(start, n);
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// "<" PRIVAL ">" with PRIVAL 0 to 191; pri is set only when the whole of it parses.
bool parsePri(Cursor& c, int& pri) {
  int value = 0, count = 0;
  if (!(c.Eat('<') && c.SomeDigits(3, value, count) && value <= 191 && c.Eat('>'))) return false;
  pri = value;
  return true;
}

std::optional<std::int64_t> secondsOf(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  return days * 86400 + h * 3600 + mi * 60 + s;
}

// RFC 3339 as RFC 5424 restricts it: YYYY-MM-DDTHH:MM:SS[.F{1,9}](Z|(+|-)HH:MM).
std::optional<std::int64_t> parseRfc3339(Cursor& c) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!(c.Digits(4, y) && c.Eat('-') && c.Digits(2, mo) && c.Eat('-') && c.Digits(2, d) &&
        c.Eat('T') && c.Digits(2, h) && c.Eat(':') && c.Digits(2, mi) && c.Eat(':') &&
        c.Digits(2, s))) {
    return std::nullopt;
  }
  std::int64_t fraction = 0;
  if (c.Eat('.')) {
    int value = 0, count = 0;
    if (!c.SomeDigits(9, value, count)) return std::nullopt;
    fraction = value;
    for (int i = count; i < 9; ++i) fraction *= 10;
  }
  int offset = 0;
  if (!c.Eat('Z')) {
    const char sign = c.Peek();
    if (!c.Eat('+') && !c.Eat('-')) return std::nullopt;
    int oh = 0, om = 0;
    if (!(c.Digits(2, oh) && c.Eat(':') && c.Digits(2, om)) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (sign == '-' ? -1 : 1);
  }
  const auto seconds = secondsOf(y, mo, d, h, mi, s);
  if (!seconds) return std::nullopt;
  const std::int64_t utc = *seconds - offset;
  if (utc > kMaxSeconds || utc < -kMaxSeconds) return std::nullopt;
  return utc * kNanos + fraction;
}

// A header field: "-" (the nil value, kept as empty text) or a name of 1 to max characters.
bool parseField(Cursor& c, std::size_t max, std::string_view& out) {
  const auto name = c.Name(max);
  if (!name) return false;
  if (*name != "-") out = *name;
  return true;
}

// "[" SD-ID *(SP PARAM-NAME "=" DQUOTE PARAM-VALUE DQUOTE) "]"; a value may hold any byte, with
// '"', '\' and ']' escaped by a backslash.
bool parseSdElement(Cursor& c) {
  constexpr std::string_view kNameStops = "= ]\"";
  if (!c.Eat('[') || !c.Name(32, kNameStops)) return false;
  while (c.Eat(' ')) {
    if (!c.Name(32, kNameStops) || !c.Eat('=') || !c.Eat('"')) return false;
    for (;;) {
      if (c.Done()) return false;
      if (c.Eat('"')) break;
      if (c.Eat('\\')) {
        if (c.Done()) return false;
      }
      c.Seek(c.Pos() + 1);
    }
  }
  return c.Eat(']');
}

bool parseStructuredData(Cursor& c, std::string_view& out) {
  if (c.Eat('-')) return true;
  const std::size_t start = c.Pos();
  if (c.Peek() != '[') return false;
  while (c.Peek() == '[') {
    if (!parseSdElement(c)) return false;
  }
  out = c.Since(start);
  return true;
}

bool parse5424Header(Cursor& c, SyslogMessage& m) {
  int count = 0;
  if (!parsePri(c, m.priority)) return false;
  if (!c.SomeDigits(3, m.version, count) || m.version == 0 || !c.Eat(' ')) return false;
  if (!c.Eat('-')) {
    m.timestamp = parseRfc3339(c);
    if (!m.timestamp) return false;
  }
  return c.Eat(' ') && parseField(c, 255, m.hostname) && c.Eat(' ') &&
         parseField(c, 48, m.appName) && c.Eat(' ') && parseField(c, 128, m.procId) && c.Eat(' ') &&
         parseField(c, 32, m.msgId) && c.Eat(' ') && parseStructuredData(c, m.structuredData);
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mmm dd hh:mm:ss" with the day padded by a blank or a zero (or not at all), in the local zone
// and the year of reception; a December time received in January is of the year before, a
// January time received in December of the year after.
std::optional<std::int64_t> parseBsdTime(Cursor& c, std::int64_t received) {
  const std::string_view rest = c.Rest();
  if (rest.size() < 4 || rest[3] != ' ') return std::nullopt;
  int month = 0;
  while (month < 12 && kMonths[static_cast<std::size_t>(month)] != rest.substr(0, 3)) ++month;
  if (month == 12) return std::nullopt;
  c.Seek(c.Pos() + 4);
  c.Eat(' ');
  int day = 0, count = 0, h = 0, mi = 0, s = 0;
  if (!(c.SomeDigits(2, day, count) && c.Eat(' ') && c.Digits(2, h) && c.Eat(':') &&
        c.Digits(2, mi) && c.Eat(':') && c.Digits(2, s))) {
    return std::nullopt;
  }
  const std::time_t now = static_cast<std::time_t>(received / kNanos);
  std::tm local{};
  localtime_r(&now, &local);
  int year = local.tm_year + 1900;
  if (month == 11 && local.tm_mon == 0) --year;
  if (month == 0 && local.tm_mon == 11) ++year;
  if (!secondsOf(year, month + 1, day, h, mi, s)) return std::nullopt;
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&t);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(seconds) * kNanos;
}

// The tag: a name up to ":", "[" or a blank, an optional "[pid]", then ":" and one blank.
bool parseTag(Cursor& c, SyslogMessage& m) {
  const auto tag = c.Name(255, ":[");
  if (!tag) return false;
  if (c.Eat('[')) {
    const auto pid = c.Name(128, "]");
    if (!pid || !c.Eat(']')) return false;
    m.procId = *pid;
  }
  if (!c.Eat(':')) return false;
  c.Eat(' ');
  m.appName = *tag;
  return true;
}

}  // namespace

SyslogMessage ParseRfc5424(std::string_view text, std::int64_t received) {
  SyslogMessage m;
  m.format = SyslogFormat::kRfc5424;
  m.received = received;
  Cursor c(text);
  if (!parse5424Header(c, m)) return m;
  if (!c.Done() && !c.Eat(' ')) return m;
  m.headerValid = true;
  m.message = c.Rest();
  return m;
}

SyslogMessage ParseRfc3164(std::string_view text, std::int64_t received) {
  SyslogMessage m;
  m.format = SyslogFormat::kRfc3164;
  m.received = received;
  m.headerValid = true;
  Cursor c(text);
  if (!parsePri(c, m.priority)) c.Seek(0);
  const std::size_t afterPri = c.Pos();
  m.timestamp = parseBsdTime(c, received);
  if (!m.timestamp) {
    c.Seek(afterPri);
    m.timestamp = parseRfc3339(c);
  }
  if (!m.timestamp || !c.Eat(' ')) {
    // No header time: everything after the priority is content.
    m.timestamp.reset();
    m.message = text.substr(afterPri);
    return m;
  }
  // A first word that ends in ":" or holds "[" is the tag of a message without a host.
  const std::size_t hostStart = c.Pos();
  if (const auto word = c.Name(255);
      word && word->back() != ':' && word->find('[') == std::string_view::npos) {
    m.hostname = *word;
    if (!c.Eat(' ')) return m;
  } else {
    c.Seek(hostStart);
  }
  const std::size_t tagStart = c.Pos();
  if (!parseTag(c, m)) {
    m.appName = {};
    m.procId = {};
    c.Seek(tagStart);
  }
  m.message = c.Rest();
  return m;
}

SyslogMessage ParseSyslogMessage(std::string_view text, std::int64_t received) {
  if (DetectSyslogFraming(text) == SyslogFraming::kRfc5424) return ParseRfc5424(text, received);
  return ParseRfc3164(text, received);
}

}  // namespace kiv::processor
