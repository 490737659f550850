/*
 * Turns one text access-log line into an AccessLogEntry in stages, each working on what the one
 * before left over. The line matcher splits off the leading words and the time. takeQuoted then
 * unescapes the request and hands back the remainder, which yields status and size and, by two
 * more calls, referer and user agent. A missing or malformed size word differs: the first is an
 * error, the second gives 0.
 */
#include "processor/formats/apache_text_parser.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/white_space.h"
#include "processor/formats/access_log_time.h"
#include "processor/formats/apache_line_matcher.h"

namespace kiv::processor {
namespace {

// The first quoted field of rest into field; returns what follows its closing quote.
std::string_view takeQuoted(std::string_view rest, std::string& field) {
  field.clear();
  const std::size_t open = rest.find('"');
  if (open == std::string_view::npos) return {};
  const char* p = rest.data() + open + 1;
  const char* const end = rest.data() + rest.size();
  for (;;) {
    // Runs without escapes are copied whole.
    const auto* quote = static_cast<const char*>(std::memchr(p, '"', end - p));
    const char* stop = quote ? quote : end;
    // Looking only as far as the nearest quote is enough, because an escaped quote has its
    // backslash before it. In a\"b the backslash is found first, the quote is added as text and
    // the scan resumes at b.
    const auto* backslash = static_cast<const char*>(std::memchr(p, '\\', stop - p));
    if (!backslash) {
      field.append(p, stop);
      return quote ? std::string_view(quote + 1, end - quote - 1) : std::string_view();
    }
    field.append(p, backslash);
    // A backslash at the very end stands for nothing.
    if (backslash + 1 == end) return {};
    const char c = backslash[1];
    field += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    p = backslash + 2;
  }
}

// A decimal integer with optional sign, as the status; nullopt when it is none.
std::optional<std::int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // Negatives reach one further: 9223372036854775808 is accepted only with a minus sign. Negating
  // it unsigned avoids signed overflow.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Gives 0 unless the whole word is digits that fit: "-", "12k" and an overflowing number cannot be
// told from a real 0.
std::uint64_t parseSize(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty() || s[0] < '0' || s[0] > '9') return 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

}  // namespace

std::expected<AccessLogEntry, base::Error> ParseApacheText(std::string_view line) {
  const auto g = MatchApacheLine(line);
  if (!g)
    return base::Fail(
        fmt::format("failed to parse apachelog (not matched): {}", base::CutOutside(line)));

  AccessLogEntry e;
  // For "web1 - bob smith [" the matcher gives virtual host web1, host "-", log name bob and user
  // smith; this becomes host web1 and user "bob smith".
  if (g->host == "-" && !g->virtualHost.empty()) {
    e.Host = g->virtualHost;
    e.User.reserve(g->remoteLogname.size() + 1 + g->user.size());
    e.User.append(g->remoteLogname).append(" ").append(g->user);
    e.RemoteLogname = "-";
  } else {
    e.VirtualHost = g->virtualHost;
    e.Host = g->host;
    e.RemoteLogname = g->remoteLogname;
    e.User = g->user;
  }
  if (auto time = processor::ParseAccessLogTime(g->time)) e.Time = *time;

  std::string_view rest = takeQuoted(g->rest, e.Request);
  std::vector<std::string_view> words;
  base::Fields(e.Request, words);
  if (words.size() != 3) {
    return base::Fail(
        fmt::format("failed to parse apachelog (invalid request): {}: invalid request: {}",
                    base::CutOutside(line), base::CutOutside(e.Request)));
  }
  e.Method = words[0];
  e.RequestURI = words[1];
  e.Protocol = words[2];

  // Only status and size matter of what follows.
  base::Fields(rest, words, 2);
  if (words.size() < 2) {
    return base::Fail(fmt::format("failed to parse apachelog (invalid status or size): {}",
                                  base::CutOutside(line)));
  }
  // A sign is accepted, so +200 passes as 200, while 20x becomes 0 and fails the range check.
  e.Status = parseInt(words[0]).value_or(0);
  if (e.Status < 100 || e.Status > 599) {
    return base::Fail(fmt::format("failed to parse apachelog (invalid status: {}): {}",
                                  base::CutOutside(words[0]), base::CutOutside(line)));
  }
  e.Size = parseSize(words[1]);
  // Skips past status and size to the next quote. Without one the returned view is empty, so the
  // user agent stays empty too.
  rest = takeQuoted(rest, e.Referer);
  takeQuoted(rest, e.UserAgent);
  return e;
}

}  // namespace kiv::processor
