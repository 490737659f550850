#include "processor/capture/url_escape.h"

#include "base/format.h"
#include "base/hex.h"

namespace kiv::processor::url {
namespace {

bool isHex(unsigned char c) { return base::HexValue(static_cast<char>(c)) >= 0; }

unsigned char unhex(unsigned char c) {
  return static_cast<unsigned char>(base::HexValue(static_cast<char>(c)));
}

std::string escapeError(std::string_view s) { return "invalid URL escape " + base::Quote(s); }

}  // namespace

bool ShouldEscape(unsigned char c, Component mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  const char ch = static_cast<char>(c);
  // Sub-delimiters are part of a registered name; ':' and brackets belong to a host with a port
  // or an IPv6 literal; '<', '>' and '"' are left as they are so that parsing the host again
  // does not fail on an escape of an ASCII byte.
  if ((mode == Component::kHost || mode == Component::kZone) &&
      (OneOf(kSubDelims, ch) || OneOf(":[]<>\"", ch))) {
    return false;
  }
  if (OneOf("-_.~", ch)) return false;  // unreserved marks
  if (OneOf("$&+,/:;=?@", ch)) {        // reserved characters
    switch (mode) {
      case Component::kPath:
        // The path is handled as a whole, so only '?' would change its meaning.
        return c == '?';
      case Component::kUserPassword:
        // ':' separates user and password, so it is encoded inside either.
        return c == '@' || c == '/' || c == '?' || c == ':';
      default:
        break;
    }
  }
  return true;
}

std::optional<std::string> CheckEscapes(std::string_view s, Component mode) {
  const bool hostLike = mode == Component::kHost || mode == Component::kZone;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return escapeError(s.substr(i, 3));
      }
      const std::string_view esc = s.substr(i, 3);
      // In a host only bytes outside ASCII may be escaped; "%25" introduces an IPv6 zone.
      if (mode == Component::kHost && unhex(s[i + 1]) < 8 && esc != "%25") {
        return escapeError(esc);
      }
      if (mode == Component::kZone) {
        const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Component::kHost)) {
          return escapeError(esc);
        }
      }
      i += 3;
      continue;
    }
    if (hostLike && c < 0x80 && ShouldEscape(c, mode)) {
      return "invalid character " + base::Quote(s.substr(i, 1)) + " in host name";
    }
    ++i;
  }
  return std::nullopt;
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Escape(std::string_view s, Component mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ShouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool ValidEncodedPath(std::string_view s) {
  for (const char ch : s) {
    // Sub-delimiters, ':' and '@' are path characters; brackets are left alone by browsers;
    // '%' starts an escape that was checked when the target was parsed.
    if (OneOf(kSubDelims, ch) || OneOf(":@[]%", ch)) continue;
    if (ShouldEscape(static_cast<unsigned char>(ch), Component::kPath)) return false;
  }
  return true;
}

}  // namespace kiv::processor::url
