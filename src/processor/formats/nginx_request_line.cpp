#include "processor/formats/nginx_request_line.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <optional>

#include "base/ascii.h"

namespace kiv::processor {
namespace {

// \s of the pattern.
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Bytes, not UTF-8: a URL with bytes that are not valid UTF-8 is still a URL.
const re2::RE2& requestPattern() {
  static const re2::RE2 re(R"(^([A-Z]+)\s+(.+?)\s+(HTTP/\d+\.\d+)$)", [] {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    return o;
  }());
  return re;
}

std::unexpected<base::Error> tooShort(std::size_t parts) {
  return base::Fail(fmt::format("reqData is too short: {} instead of 4", parts));
}

// The split of the pattern for the usual shape: method, blanks, a URL that does not begin or
// end with white space, blanks, protocol. The method is the leading run of capitals, the
// protocol is fixed by the end of the line, the first \s+ takes the longest run, and the
// shortest URL ends where the white space before the protocol begins. Anything else (no
// match, a line feed, which "." does not take, a URL made of white space) is left to the
// pattern.
std::optional<NginxRequestLine> splitDirectly(std::string_view r) {
  if (r.find('\n') != std::string_view::npos) return std::nullopt;
  const std::size_t n = r.size();
  std::size_t m = 0;
  while (m < n && isUpper(r[m])) ++m;
  std::size_t s = m;
  while (s < n && base::IsSpace(r[s])) ++s;
  if (m == 0 || s == m) return std::nullopt;

  std::size_t minor = n;
  while (minor > 0 && base::IsDigit(r[minor - 1])) --minor;
  if (minor == n || minor == 0 || r[minor - 1] != '.') return std::nullopt;
  std::size_t major = minor - 1;
  while (major > 0 && base::IsDigit(r[major - 1])) --major;
  if (major == minor - 1 || major < 5 || r.substr(major - 5, 5) != "HTTP/") return std::nullopt;
  const std::size_t p = major - 5;
  std::size_t w = p;
  while (w > 0 && base::IsSpace(r[w - 1])) --w;
  if (w == p || w <= s) return std::nullopt;
  return NginxRequestLine{r.substr(0, m), r.substr(s, w - s), r.substr(p)};
}

}  // namespace

std::expected<NginxRequestLine, base::Error> ParseNginxRequestLineByPattern(
    std::string_view request) {
  std::array<re2::StringPiece, 4> m;
  if (!requestPattern().Match(re2::StringPiece(request.data(), request.size()), 0, request.size(),
                              re2::RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) {
    return tooShort(0);
  }
  auto view = [](re2::StringPiece p) { return std::string_view(p.data(), p.size()); };
  return NginxRequestLine{view(m[1]), view(m[2]), view(m[3])};
}

std::expected<NginxRequestLine, base::Error> ParseNginxRequestLine(std::string_view request) {
  if (auto parts = splitDirectly(request)) return *parts;
  return ParseNginxRequestLineByPattern(request);
}

}  // namespace kiv::processor
