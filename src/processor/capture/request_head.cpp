#include "processor/capture/request_head.h"

#include <charconv>
#include <cstdint>

#include "base/format.h"
#include "base/white_space.h"

namespace kiv::processor {
namespace {

// The token characters of RFC 7230: method names and header names are tokens.
bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Clients mostly write header names as they are canonically written: one compare settles it.
  if (a == b) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A decimal number of one or more digits between 0 and 1,000,000.
bool parseVersionNumber(std::string_view s, int& out) {
  if (s.empty()) return false;
  std::int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > 1'000'000) return false;
  }
  out = static_cast<int>(v);
  return true;
}

bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v == "HTTP/1.1") {
    major = minor = 1;
    return true;
  }
  if (v == "HTTP/1.0") {
    major = 1;
    minor = 0;
    return true;
  }
  if (!v.starts_with("HTTP/")) return false;
  const std::size_t dot = v.find('.');
  if (dot == std::string_view::npos || dot < 5) return false;
  return parseVersionNumber(v.substr(5, dot - 5), major) &&
         parseVersionNumber(v.substr(dot + 1), minor);
}

// The lines of a request head within one payload, read in place: each ends with a line feed,
// optionally preceded by a carriage return. A last line without its line feed is still
// returned, marked as cut. (base::LineReader, by contrast, reads a stream into a buffer.)
class HeadLineScanner {
 public:
  explicit HeadLineScanner(std::string_view data) : data_(data) {}

  std::optional<std::string_view> readLine() {
    if (pos_ >= data_.size()) return std::nullopt;
    const std::size_t nl = data_.find('\n', pos_);
    std::string_view line;
    cut_ = nl == std::string_view::npos;
    if (cut_) {
      line = data_.substr(pos_);
      pos_ = data_.size();
    } else {
      line = data_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return line;
  }

  // Whether the line last read ran into the end of the data.
  bool cut() const { return cut_; }

  bool nextStartsWithBlank() const {
    return pos_ < data_.size() && (data_[pos_] == ' ' || data_[pos_] == '\t');
  }

  std::size_t skipBlanks() {
    std::size_t n = 0;
    while (nextStartsWithBlank()) {
      ++pos_;
      ++n;
    }
    return n;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  bool cut_ = false;
};

std::unexpected<base::Error> unexpectedEOF() { return base::Fail("unexpected EOF"); }

// Transfer-Encoding matters from HTTP/1.1 on; only a single "chunked" coding is supported, and
// it makes Content-Length irrelevant.
base::Status checkTransferEncoding(const RequestHead& head, bool& chunked) {
  chunked = false;
  std::vector<std::string_view> codings;
  bool present = false;
  for (const HeaderField& h : head.Headers) {
    if (!HeaderNameIs(h.name, "Transfer-Encoding")) continue;
    present = true;
    std::string_view v = h.value;
    while (true) {
      const std::size_t comma = v.find(',');
      codings.push_back(base::TrimSpace(v.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (!present) return {};
  if (head.Major < 1 || (head.Major == 1 && head.Minor < 1)) return {};
  for (const std::string_view coding : codings) {
    if (!equalFoldASCII(coding, "chunked")) {
      return base::Fail("unsupported transfer encoding " + base::Quote(coding));
    }
  }
  if (codings.size() > 1)
    return base::Fail("too many transfer encodings " + base::QuotedList(codings));
  chunked = true;
  return {};
}

base::Status checkContentLength(const RequestHead& head) {
  std::vector<std::string_view> values;
  for (const HeaderField& h : head.Headers) {
    if (HeaderNameIs(h.name, "Content-Length")) values.push_back(h.value);
  }
  if (values.empty()) return {};
  const std::string_view first = base::TrimSpace(values[0]);
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (base::TrimSpace(values[i]) != first) {
      return base::Fail("http: message cannot contain multiple Content-Length headers; got " +
                        base::QuotedList(values));
    }
  }
  if (first.empty()) return {};
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
  if (ec != std::errc() || end != first.data() + first.size() ||
      n > static_cast<std::uint64_t>(INT64_MAX)) {
    return base::Fail("bad Content-Length " + base::Quote(first));
  }
  return {};
}

}  // namespace

bool HeaderNameIs(std::string_view name, std::string_view canonicalName) {
  return equalFoldASCII(name, canonicalName);
}

std::optional<std::string_view> RequestHead::Get(std::string_view canonicalName) const {
  for (const HeaderField& h : Headers) {
    if (HeaderNameIs(h.name, canonicalName)) return h.value;
  }
  return std::nullopt;
}

void RequestHead::clear() {
  Method = Target = Version = Host = {};
  Major = Minor = 0;
  Uri = {};
  Headers.clear();
  owned_.clear();
}

std::expected<RequestHead, base::Error> ReadRequestHead(std::string_view payload) {
  RequestHead head;
  if (auto st = ReadRequestHead(payload, head); !st) return std::unexpected(std::move(st.error()));
  return head;
}

base::Status ReadRequestHead(std::string_view payload, RequestHead& head) {
  head.clear();
  HeadLineScanner reader(payload);
  const auto requestLine = reader.readLine();
  if (!requestLine) return base::Fail("EOF");
  const std::string_view line = *requestLine;

  const std::size_t s1 = line.find(' ');
  const std::size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) {
    return base::Fail("malformed HTTP request " + base::QuoteOutside(line));
  }
  head.Method = line.substr(0, s1);
  head.Target = line.substr(s1 + 1, s2 - s1 - 1);
  head.Version = line.substr(s2 + 1);
  if (!isToken(head.Method)) return base::Fail("invalid method " + base::QuoteOutside(head.Method));
  if (!parseVersion(head.Version, head.Major, head.Minor)) {
    return base::Fail("malformed HTTP version " + base::QuoteOutside(head.Version));
  }
  // CONNECT names the authority it wants a tunnel to, not a resource.
  const bool justAuthority = head.Method == "CONNECT" && !head.Target.starts_with('/');
  auto uri = RequestUri::Parse(head.Target, justAuthority);
  if (!uri) return std::unexpected(std::move(uri.error()));
  head.Uri = *uri;

  if (reader.nextStartsWithBlank()) {
    return base::Fail("malformed MIME header initial line: " +
                      base::CutOutside(*reader.readLine()));
  }
  head.Headers.reserve(16);
  while (true) {
    const auto first = reader.readLine();
    // A header line that the end of the segment or the snapshot length cut short is part of a
    // head that is not complete, whatever its remains look like.
    if (!first || reader.cut()) return unexpectedEOF();
    if (first->empty()) break;
    std::string_view kv = base::TrimBlanks(*first);
    if (reader.nextStartsWithBlank()) {
      // Folded header: continuation lines join the value with one space each.
      std::string joined(kv);
      while (reader.skipBlanks() > 0) {
        const auto more = reader.readLine();
        if (!more) break;
        joined += ' ';
        joined.append(base::TrimBlanks(*more));
      }
      kv = head.owned_.emplace_back(std::move(joined));
    }
    const std::size_t colon = kv.find(':');
    if (colon == std::string_view::npos) {
      return base::Fail("malformed MIME header line: " + base::CutOutside(kv));
    }
    // A line that starts with the colon names no header; it is passed over.
    if (colon == 0) continue;
    std::string_view value = kv.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    head.Headers.push_back({kv.substr(0, colon), value});
  }

  if (std::string host = head.Uri.Host(); !host.empty()) {
    head.Host = head.owned_.emplace_back(std::move(host));
  } else if (const auto header = head.Get("Host")) {
    head.Host = *header;
  }
  bool chunked = false;
  if (auto st = checkTransferEncoding(head, chunked); !st) return st;
  if (!chunked) return checkContentLength(head);
  return {};
}

}  // namespace kiv::processor
