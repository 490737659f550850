#include "processor/receivers/php/form_body.h"

#include <httplib.h>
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

// Collects the first value of one field from the parts of a multipart body. A part counts
// once the next one starts or the body ends well, so a part cut off by a fault is dropped.
class MultipartField {
 public:
  MultipartField(std::string_view name, std::size_t limit) : name_(name), limit_(limit) {}

  bool OnHeader(const httplib::MultipartFormData& part) {
    completePart();
    // File parts are not form values.
    collecting_ = !found_ && part.name == name_ && part.filename.empty();
    current_.clear();
    return true;
  }

  bool OnData(const char* data, std::size_t n) {
    read_ += n;
    if (read_ > limit_) {
      tooLarge_ = true;
      return false;
    }
    if (collecting_) current_.append(data, n);
    return true;
  }

  // The body ended; complete says whether it was well formed to the end.
  std::string Finish(bool complete) {
    if (complete) completePart();
    return value_;
  }

  bool TooLarge() const { return tooLarge_; }

 private:
  void completePart() {
    if (collecting_ && !found_) {
      value_ = std::move(current_);
      found_ = true;
    }
    collecting_ = false;
  }

  std::string_view name_;
  std::size_t limit_;
  std::size_t read_ = 0;
  bool collecting_ = false;
  bool found_ = false;
  bool tooLarge_ = false;
  std::string current_;
  std::string value_;
};

// The Content-Length of req; nullopt when absent or not a number. A length too long to be read
// as a number is longer than any limit.
std::optional<std::size_t> announcedLength(const httplib::Request& req) {
  const std::string text = req.get_header_value("Content-Length");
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

bool AnnouncesLargerBody(const httplib::Request& req, std::size_t limit) {
  const auto length = announcedLength(req);
  return length && *length > limit;
}

std::expected<std::string, BodyRefusal> ReadFormField(const httplib::Request& req,
                                                      const httplib::ContentReader& reader,
                                                      std::string_view name, std::size_t limit) {
  const auto length = announcedLength(req);
  if (length && *length > limit) return std::unexpected(BodyRefusal::kTooLarge);
  const FormKind kind = FormKindOf(req.get_header_value("Content-Type"));
  // The framework's own multipart parser must read what it takes for multipart, whatever we
  // make of the body, so its view decides the reader used.
  if (req.is_multipart_form_data()) {
    MultipartField field(name, limit);
    const bool complete =
        reader([&](const httplib::MultipartFormData& part) { return field.OnHeader(part); },
               [&](const char* data, std::size_t n) { return field.OnData(data, n); });
    if (field.TooLarge()) return std::unexpected(BodyRefusal::kTooLarge);
    if (kind != FormKind::kMultipart) return "";
    return field.Finish(complete);
  }
  // Other bodies are read to their end too, so that the connection can carry the next
  // request, but only a URL-encoded one is kept.
  const bool keep = kind == FormKind::kUrlEncoded;
  std::string body;
  // Room for the announced body up front, up to what a usual post takes.
  if (keep) body.reserve(std::min<std::size_t>(length.value_or(0), 64 << 10));
  std::size_t read = 0;
  bool tooLarge = false;
  reader([&](const char* data, std::size_t n) {
    read += n;
    if (read > limit) {
      tooLarge = true;
      return false;
    }
    if (keep) body.append(data, n);
    return true;
  });
  if (tooLarge) return std::unexpected(BodyRefusal::kTooLarge);
  if (!keep || !takeFirstValue(body, name)) return "";
  return body;
}

}  // namespace kiv::processor
