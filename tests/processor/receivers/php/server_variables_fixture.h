#pragma once
// The server variables of a typical PHP request, as the members of a JSON object written out
// by hand (so that tests choose the exact number and string forms), and the record they give.

#include <string>
#include <utility>
#include <vector>

#include "data/request.h"

namespace kiv::testing {

// Member name and its JSON text.
using Members = std::vector<std::pair<std::string, std::string>>;

inline Members BaseMembers() {
  return {
      {"REMOTE_ADDR", R"("203.0.113.7")"},
      {"REMOTE_PORT", "51234"},
      {"SERVER_ADDR", R"("198.51.100.2")"},
      {"SERVER_PORT", "443"},
      {"REQUEST_TIME", "1572950408"},
      {"REQUEST_URI", R"("/shop?id=1")"},
      {"REQUEST_METHOD", R"("GET")"},
      {"SERVER_NAME", R"("shop.example")"},
      {"SERVER_PROTOCOL", R"("HTTP/1.1")"},
      {"HTTP_USER_AGENT", R"("curl/7.88")"},
      {"HTTP_CONNECTION", R"("keep-alive")"},
      {"HTTP_ACCEPT", R"("*/*")"},
      {"HTTP_ACCEPT_ENCODING", R"("gzip")"},
      {"HTTP_ACCEPT_LANGUAGE", R"("en")"},
      {"HTTP_COOKIE", R"("a=1")"},
      {"HTTP_REFERER", R"("https://ref.example/")"},
      {"HTTP_X_FORWARDED_FOR", R"("10.0.0.1")"},
  };
}

// The reply to BaseMembers: every member, sorted by name.
inline constexpr const char* kBaseReply =
    R"({"HTTP_ACCEPT":"*/*","HTTP_ACCEPT_ENCODING":"gzip","HTTP_ACCEPT_LANGUAGE":"en",)"
    R"("HTTP_CONNECTION":"keep-alive","HTTP_COOKIE":"a=1","HTTP_REFERER":"https://ref.example/",)"
    R"("HTTP_USER_AGENT":"curl/7.88","HTTP_X_FORWARDED_FOR":"10.0.0.1",)"
    R"("REMOTE_ADDR":"203.0.113.7","REMOTE_PORT":51234,"REQUEST_METHOD":"GET",)"
    R"("REQUEST_TIME":1572950408,"REQUEST_URI":"/shop?id=1","SERVER_ADDR":"198.51.100.2",)"
    R"("SERVER_NAME":"shop.example","SERVER_PORT":443,"SERVER_PROTOCOL":"HTTP/1.1"})";

inline data::Request BaseRecord() {
  data::Request r;
  r.Url = "/shop?id=1";
  r.IpSrc = r.Origin = r.Source = "203.0.113.7";
  r.IpDst = "198.51.100.2";
  r.PortSrc = 51234;
  r.PortDst = 443;
  r.CreatedAt = 1572950408LL * 1'000'000'000;
  r.XForwardedFor = "10.0.0.1";
  r.Method = "GET";
  r.Referer = "https://ref.example/";
  r.UserAgent = "curl/7.88";
  r.Host = "shop.example";
  r.Protocol = "HTTP/1.1";
  r.Connection = "keep-alive";
  r.AcceptEncoding = "gzip";
  r.AcceptLanguage = "en";
  r.Accept = "*/*";
  r.Cookie = "a=1";
  return r;
}

inline Members With(Members m, const std::string& name, const std::string& json) {
  for (auto& [n, v] : m) {
    if (n == name) {
      v = json;
      return m;
    }
  }
  m.emplace_back(name, json);
  return m;
}

inline Members Without(Members m, const std::string& name) {
  std::erase_if(m, [&](const auto& member) { return member.first == name; });
  return m;
}

inline std::string Json(const Members& m) {
  std::string out = "{";
  for (const auto& [name, json] : m) {
    if (out.size() > 1) out += ',';
    out += '"' + name + "\":" + json;
  }
  return out + "}";
}

// value percent-encoded for a URL-encoded form.
inline std::string FormEscape(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

inline constexpr const char* kForm = "application/x-www-form-urlencoded";

// The body a PHP page posts: the server variables' JSON as the form's "log" value.
inline std::string Form(const std::string& json) { return "log=" + FormEscape(json); }

}  // namespace kiv::testing
