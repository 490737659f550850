#include "processor/receivers/php/form_body.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/hex.h"
#include "base/white_space.h"

namespace kiv::processor {
namespace {

// Decodes the URL-encoded text in (one key or value) to out, which may be in itself at or
// before its start: the decoded text is never longer. The decoded length, or nullopt when a
// "%" is not followed by two hex digits.
std::optional<std::size_t> unescapeTo(char* out, std::string_view in) {
  char* w = out;
  const char* p = in.data();
  const char* const end = p + in.size();
  while (p < end) {
    const char c = *p;
    if (c == '%') {
      if (end - p < 3) return std::nullopt;
      const int hi = base::HexValue(p[1]);
      const int lo = base::HexValue(p[2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      *w++ = static_cast<char>(hi * 16 + lo);
      p += 3;
    } else {
      *w++ = c == '+' ? ' ' : c;
      ++p;
    }
  }
  return static_cast<std::size_t>(w - out);
}

// Whether a URL-encoded key decodes to name; a key that cannot be decoded is no name.
bool keyIs(std::string_view key, std::string_view name) {
  // Decoding never makes a key longer; one much longer than name cannot match.
  if (key.size() < name.size() || key.size() > 3 * name.size()) return false;
  if (key.find_first_of("%+") == std::string_view::npos) return key == name;
  char buf[256];
  if (key.size() > sizeof buf) return false;
  const auto n = unescapeTo(buf, key);
  return n && std::string_view(buf, *n) == name;
}

// Finds the first pair of body whose key is name and whose value decodes, decodes that value
// into the front of body and cuts body to it. False (body then undefined) when there is none.
bool takeFirstValue(std::string& body, std::string_view name) {
  std::string_view rest = body;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    if (!keyIs(pair.substr(0, eq), name)) continue;
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Only bytes already passed are written over: the pairs after this one stay intact.
    if (const auto n = unescapeTo(body.data(), value)) {
      body.resize(*n);
      return true;
    }
  }
  return false;
}

// Media types compare without regard to ASCII case.
bool sameMediaType(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The value of the parameter key ("name", "filename") of a Content-Disposition value, if given.
std::optional<std::string_view> dispositionParameter(std::string_view value, std::string_view key) {
  while (!value.empty()) {
    const std::size_t semi = value.find(';');
    const std::string_view param = base::TrimBlanks(value.substr(0, semi));
    value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || base::TrimBlanks(param.substr(0, eq)) != key) continue;
    std::string_view v = base::TrimBlanks(param.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

// Whether the header lines of a part name the field as a form value (not a file).
bool partIsField(std::string_view headers, std::string_view name) {
  constexpr std::string_view kDisposition = "Content-Disposition:";
  while (!headers.empty()) {
    const std::size_t eol = headers.find("\r\n");
    const std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
    if (line.size() < kDisposition.size() ||
        strncasecmp(line.data(), kDisposition.data(), kDisposition.size()) != 0) {
      continue;
    }
    const std::string_view value = line.substr(kDisposition.size());
    return dispositionParameter(value, "name") == name && !dispositionParameter(value, "filename");
  }
  return false;
}

// The boundary parameter of a multipart Content-Type, quotes removed; empty if there is none.
std::string_view boundaryOf(std::string_view contentType) {
  constexpr std::string_view kKey = "boundary=";
  const std::size_t at = contentType.find(kKey);
  if (at == std::string_view::npos) return {};
  std::string_view b = contentType.substr(at + kKey.size());
  b = base::TrimBlanks(b.substr(0, b.find(';')));
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  return b;
}

// The Content-Length of req; nullopt when absent or not a number. A length too long to be read
// as a number is longer than any limit.
std::optional<std::size_t> announcedLength(const HttpRequest& req) {
  const std::string_view text = req.Header("Content-Length");
  if (text.empty()) return std::nullopt;
  unsigned long long length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::size_t>::max();
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<std::size_t>(length);
}

}  // namespace

FormKind FormKindOf(std::string_view contentType) {
  const std::string_view media = base::TrimBlanks(contentType.substr(0, contentType.find(';')));
  if (sameMediaType(media, "application/x-www-form-urlencoded")) return FormKind::kUrlEncoded;
  if (sameMediaType(media, "multipart/form-data")) return FormKind::kMultipart;
  return FormKind::kNone;
}

std::optional<std::string> FirstUrlEncodedValue(std::string_view body, std::string_view name) {
  std::string text(body);
  if (!takeFirstValue(text, name)) return std::nullopt;
  return text;
}

std::optional<std::string> FirstMultipartValue(std::string_view body, std::string_view boundary,
                                               std::string_view name) {
  if (boundary.empty()) return std::nullopt;
  const std::string first = "--" + std::string(boundary) + "\r\n";
  const std::string delimiter = "\r\n--" + std::string(boundary);
  std::size_t pos = body.find(first);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += first.size();
  while (pos < body.size()) {
    // A part without header lines starts with the blank line at once.
    const std::size_t headersEnd =
        body.compare(pos, 2, "\r\n") == 0 ? pos : body.find("\r\n\r\n", pos);
    if (headersEnd == std::string_view::npos) return std::nullopt;
    const std::size_t contentStart = headersEnd + (headersEnd == pos ? 2 : 4);
    const std::size_t contentEnd = body.find(delimiter, contentStart);
    if (contentEnd == std::string_view::npos) return std::nullopt;
    const std::size_t after = contentEnd + delimiter.size();
    const bool last = body.compare(after, 2, "--") == 0;
    if (!last && body.compare(after, 2, "\r\n") != 0) return std::nullopt;
    if (partIsField(body.substr(pos, headersEnd - pos), name)) {
      return std::string(body.substr(contentStart, contentEnd - contentStart));
    }
    if (last) return std::nullopt;
    pos = after + 2;
  }
  return std::nullopt;
}

bool AnnouncesLargerBody(const HttpRequest& req, std::size_t limit) {
  const auto length = announcedLength(req);
  return length && *length > limit;
}

std::string TakeFormField(HttpRequest& req, std::string_view name) {
  const std::string_view contentType = req.Header("Content-Type");
  switch (FormKindOf(contentType)) {
    case FormKind::kUrlEncoded:
      if (takeFirstValue(req.body, name)) return std::move(req.body);
      return "";
    case FormKind::kMultipart:
      return FirstMultipartValue(req.body, boundaryOf(contentType), name).value_or("");
    case FormKind::kNone:
      break;
  }
  return "";
}

}  // namespace kiv::processor
