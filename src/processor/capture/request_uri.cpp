/*
 * Parsing narrows one view, rest, step by step: the scheme comes off its front, the query off its
 * end, then the authority off its front, and what remains is the path. The pieces are stored still
 * escaped. User information, host and path have passed CheckEscapes by the time Parse succeeds,
 * and Host and AppendTo rely on that when they decode without checking again. The query and an
 * opaque part are kept and written back unexamined.
 */
#include "processor/capture/request_uri.h"

#include <optional>

#include "base/format.h"
#include "processor/capture/url_escape.h"

namespace kiv::processor {
namespace {

using url::Component;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Accepts an empty string, a bare ":" and ":" with digits such as ":8080"; the number's range is
// not looked at.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (const char c : s) {
    if (isLetter(c) || (c >= '0' && c <= '9')) continue;
    // '%' passes here because checkUserinfo checks the escapes afterwards, and '@' because
    // setAuthority splits at the last one: "a@b@h" has the user information "a@b".
    if (!url::OneOf(url::kSubDelims, c) && !url::OneOf("-._:~%@", c)) return false;
  }
  return true;
}

// Why host is not acceptable, or nullopt. An IPv6 literal may carry a zone after "%25".
std::optional<std::string> checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return "invalid port " + base::Quote(colonPort) + " after host";
    }
    // The zone has looser escape rules than the address, so the literal is checked in three
    // pieces: "[fe80::1%25eth0]:80" gives "[fe80::1" as host, "%25eth0" as zone and "]:80" as host
    // again.
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (auto e = url::CheckEscapes(host.substr(0, zone), Component::kHost)) return e;
      if (auto e = url::CheckEscapes(host.substr(zone, close - zone), Component::kZone)) return e;
      return url::CheckEscapes(host.substr(close), Component::kHost);
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return "invalid port " + base::Quote(colonPort) + " after host";
    }
  }
  return url::CheckEscapes(host, Component::kHost);
}

std::optional<std::string> checkUserinfo(std::string_view userinfo) {
  if (!validUserinfo(userinfo)) return std::string("net/url: invalid userinfo");
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    return url::CheckEscapes(userinfo, Component::kUserPassword);
  }
  if (auto e = url::CheckEscapes(userinfo.substr(0, colon), Component::kUserPassword)) return e;
  return url::CheckEscapes(userinfo.substr(colon + 1), Component::kUserPassword);
}

bool hasControlCharacter(std::string_view target) {
  for (const char ch : target) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20 without
    // this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Where the scheme that target starts with ends: the position of the ':' after it (0 when
// target starts with ':'), or npos when target starts with no scheme. A scheme is a letter,
// then letters, digits, '+', '-' or '.'.
std::size_t schemeEnd(std::string_view target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (isLetter(c)) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or mark cannot begin a scheme, so "1a:b" has none, while "a1:b" ends its scheme at
      // 2.
      if (i == 0) return std::string_view::npos;
      continue;
    }
    return c == ':' ? i : std::string_view::npos;
  }
  return std::string_view::npos;
}

// Takes the authority off the front of rest, from position from up to the path's '/'.
std::string_view cutAuthority(std::string_view& rest, std::size_t from) {
  const std::size_t slash = rest.find('/', from);
  const std::string_view authority =
      rest.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
  // This must come after authority is taken, which is cut from the old rest. For "//h:1/p" with
  // from 2, authority is "h:1" and rest becomes "/p"; with no slash, rest becomes empty.
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  return authority;
}

}  // namespace

void RequestUri::cutQuery(std::string_view& rest) {
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    forceQuery_ = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query_ = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
}

std::optional<std::string> RequestUri::setAuthority(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // The host is checked before the user information, so its reason is the one reported when both
  // are bad. Members may be partly set on failure; Parse then drops the whole object.
  if (auto e = checkHost(host)) return e;
  if (at != std::string_view::npos) {
    userinfo_ = authority.substr(0, at);
    hasUser_ = true;
    if (auto e = checkUserinfo(userinfo_)) return e;
  }
  host_ = host;
  return std::nullopt;
}

std::expected<RequestUri, base::Error> RequestUri::Parse(std::string_view target,
                                                         bool connectAuthority) {
  const auto fail = [&](std::string_view reason) {
    std::string text = "parse ";
    if (connectAuthority) text += "http://";
    text.append(target);
    text += ": ";
    text.append(reason);
    return base::Fail(std::move(text));
  };
  if (hasControlCharacter(target)) return fail("net/url: invalid control character in URL");
  RequestUri u;
  std::string_view rest = target;
  if (!connectAuthority) {
    if (target.empty()) return fail("empty url");
    if (target == "*") {
      u.star_ = true;
      return u;
    }
    const std::size_t colon = schemeEnd(target);
    if (colon == 0) return fail("missing protocol scheme");
    if (colon != std::string_view::npos) {
      u.scheme_ = target.substr(0, colon);
      rest = target.substr(colon + 1);
    }
  }
  u.cutQuery(rest);

  std::optional<std::string_view> authority;
  if (connectAuthority) {
    authority = cutAuthority(rest, 0);
  } else if (rest.empty() || rest[0] != '/') {
    // Without a scheme only an absolute path is allowed, so "example" and "?x" both end here.
    if (u.scheme_.empty()) return fail("invalid URI for request");
    // A rootless part after a scheme is opaque ("mailto:x").
    u.opaque_ = rest;
    return u;
  } else if (!u.scheme_.empty() && rest.starts_with("//")) {
    // Reached only with a scheme; a bare "//h/p" keeps both slashes and is a path as a whole.
    authority = cutAuthority(rest, 2);
  }
  if (authority) {
    if (auto e = u.setAuthority(*authority)) return fail(*e);
  }
  if (auto e = url::CheckEscapes(rest, Component::kPath)) return fail(*e);
  u.path_ = rest;
  return u;
}

std::string RequestUri::Host() const {
  if (host_.find('%') == std::string_view::npos) return std::string(host_);
  return url::Unescape(host_);
}

std::string RequestUri::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

void RequestUri::AppendTo(std::string& out) const {
  if (star_) {
    out += '*';
    return;
  }
  out.reserve(out.size() + scheme_.size() + host_.size() + path_.size() + query_.size() + 8);
  if (!scheme_.empty()) {
    for (const char c : scheme_) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    out += ':';
  }
  if (!opaque_.empty()) {
    out.append(opaque_);
  } else {
    const std::string host = Host();
    // A plain path target skips this block and is written as its path alone. A CONNECT authority
    // has no scheme but does have a host, so "h:443" comes out as "//h:443".
    if (!scheme_.empty() || !host.empty() || hasUser_) {
      if (!host.empty() || !path_.empty() || hasUser_) out += "//";
      if (hasUser_) {
        const std::size_t colon = userinfo_.find(':');
        // Decoding and encoding again gives one spelling for equal user names. Without a colon,
        // substr takes the whole of userinfo_.
        out += url::Escape(url::Unescape(userinfo_.substr(0, colon)), Component::kUserPassword);
        if (colon != std::string_view::npos) out += ":xxxxx";
        out += '@';
      }
      if (!host.empty()) out += url::Escape(host, Component::kHost);
    }
    // A valid path keeps its own escapes, so "/a%2fb" is unchanged. One invalid byte causes the
    // whole path to be redone: "/a b%2f" becomes "/a%20b/", with the escaped slash now plain.
    if (url::ValidEncodedPath(path_)) {
      out.append(path_);
    } else {
      out += url::Escape(url::Unescape(path_), Component::kPath);
    }
  }
  if (forceQuery_ || !query_.empty()) {
    out += '?';
    out.append(query_);
  }
}

}  // namespace kiv::processor
