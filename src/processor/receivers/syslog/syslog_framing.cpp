/*
 * Decides where syslog messages begin and end, for whole datagrams and for byte streams cut at
 * arbitrary points. A datagram is trimmed, classified and reduced to one view. For a stream, scan
 * judges one frame at the front of the buffer, while completing tells Feed how much new data to
 * join to a frame left unfinished, so that the rest can be framed without copying. Both must read
 * a length prefix in the same way, or the split would lose its place.
 */
#include "processor/receivers/syslog/syslog_framing.h"

#include <algorithm>

#include "base/ascii.h"

namespace kiv::processor {
namespace {

// Number of decimal digits at the start of s.
std::size_t digitRun(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && base::IsDigit(s[n])) ++n;
  return n;
}

// The value of a run of digits, or kMaxSyslogFrame + 1 when it is larger than any frame (a
// long run would overflow and means an oversize frame anyway).
std::size_t countValue(std::string_view digits) {
  std::size_t value = 0;
  // Leaving at the first value over the limit keeps the arithmetic small: "9999999" stops at 99999
  // and returns 65537.
  for (char c : digits) {
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value > kMaxSyslogFrame) return kMaxSyslogFrame + 1;
  }
  return value;
}

}  // namespace

SyslogFraming DetectSyslogFraming(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos || space == 0) return SyslogFraming::kRfc3164;
  if (digitRun(text) == space) return SyslogFraming::kOctetCounted;
  if (text[0] != '<') return SyslogFraming::kRfc3164;
  const std::size_t close = text.find('>');
  // In "<34>1 host" the ">" is at 3 and the space at 5, which leaves room for exactly one version
  // digit between them.
  if (close < space && space - close == 2 && base::IsDigit(text[close + 1])) {
    return SyslogFraming::kRfc5424;
  }
  return SyslogFraming::kRfc3164;
}

std::string_view TrimSyslogTrailer(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 31) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> DatagramMessage(std::string_view datagram) {
  std::string_view text = TrimSyslogTrailer(datagram);
  if (text.empty()) return std::nullopt;
  if (DetectSyslogFraming(text) == SyslogFraming::kOctetCounted) {
    const std::size_t space = text.find(' ');
    const std::size_t count = countValue(text.substr(0, space));
    text = text.substr(space + 1);
    // "5 hello world" gives "hello", and "50 hello" also gives "hello", since the count is cut to
    // what is there.
    text = text.substr(0, std::min(count, text.size()));
  } else {
    text = text.substr(0, text.find('\n'));
  }
  text = TrimSyslogTrailer(text);
  if (text.empty()) return std::nullopt;
  return text;
}

SyslogStreamFramer::Scan SyslogStreamFramer::scan(std::string_view buf, std::string_view& frame,
                                                  std::size_t& used) {
  if (buf.empty()) return Scan::kNeedMore;
  const std::size_t digits = digitRun(buf);
  if (digits > 0) {
    if (digits == buf.size()) {
      // The character that decides the framing has not arrived yet.
      return digits >= kMaxSyslogFrame ? Scan::kTooLong : Scan::kNeedMore;
    }
    if (buf[digits] == ' ') {
      const std::size_t count = countValue(buf.substr(0, digits));
      // The prefix counts towards the limit: "5 hello" uses 1 + 1 + 5 = 7 bytes, and 65530 is the
      // largest count that passes. A count from countValue is at most 65537, so the sum cannot
      // overflow.
      const std::size_t total = digits + 1 + count;
      if (total > kMaxSyslogFrame) return Scan::kTooLong;
      if (buf.size() < total) return Scan::kNeedMore;
      frame = buf.substr(digits + 1, count);
      used = total;
      return Scan::kFrame;
    }
  }
  // Digits not followed by a space also end up here and are read as a line. The search covers only
  // the permitted size, so a line end at index 65535 is the last one accepted.
  const std::size_t end = buf.substr(0, kMaxSyslogFrame).find('\n');
  if (end == std::string_view::npos) {
    return buf.size() >= kMaxSyslogFrame ? Scan::kTooLong : Scan::kNeedMore;
  }
  frame = buf.substr(0, end);
  used = end + 1;
  return Scan::kFrame;
}

std::size_t SyslogStreamFramer::completing(std::string_view held, std::string_view data) {
  const std::size_t digits = digitRun(held);
  if (digits == held.size()) return data.size();  // the framing is not decided yet
  if (digits > 0 && held[digits] == ' ') {
    const std::size_t total = digits + 1 + countValue(held.substr(0, digits));
    // The held frame is unfinished, so total is larger than what is held and the subtraction
    // cannot wrap. With "5 he" held, total is 7 and three more bytes are taken.
    return std::min(total - held.size(), data.size());
  }
  // Only data is searched, because scan would already have framed a held line that contained a
  // line end.
  const std::size_t end = data.find('\n');
  return end == std::string_view::npos ? data.size() : end + 1;
}

std::string_view SyslogStreamFramer::Remainder() const {
  const std::string_view rest(pending_);
  const std::size_t digits = digitRun(rest);
  if (digits > 0 && digits < rest.size() && rest[digits] == ' ') return {};
  return TrimSyslogTrailer(rest);
}

}  // namespace kiv::processor
