#include "processor/receivers/php/form_body.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kiv::processor {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one URL-encoded key or value; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t special = i;
    while (special < s.size() && s[special] != '+' && s[special] != '%') ++special;
    out.append(s.substr(i, special - i));
    if (special == s.size()) break;
    i = special;
    if (s[i] == '+') {
      out += ' ';
      ++i;
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 3;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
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

}  // namespace

FormKind FormKindOf(std::string_view contentType) {
  const std::string media = lower(trim(contentType.substr(0, contentType.find(';'))));
  if (media == "application/x-www-form-urlencoded") return FormKind::kUrlEncoded;
  if (media == "multipart/form-data") return FormKind::kMultipart;
  return FormKind::kNone;
}

std::optional<std::string> FirstUrlEncodedValue(std::string_view body, std::string_view name) {
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const auto key = unescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (value) return value;
  }
  return std::nullopt;
}

bool AnnouncesLargerBody(const httplib::Request& req, std::size_t limit) {
  if (!req.has_header("Content-Length")) return false;
  const std::string text = req.get_header_value("Content-Length");
  unsigned long long length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  // A length too long to be read as a number is longer than any limit.
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && end == text.data() + text.size() && length > limit;
}

std::expected<std::string, BodyRefusal> ReadFormField(const httplib::Request& req,
                                                      const httplib::ContentReader& reader,
                                                      std::string_view name, std::size_t limit) {
  if (AnnouncesLargerBody(req, limit)) return std::unexpected(BodyRefusal::kTooLarge);
  // The framework's own multipart parser must read what it takes for multipart, whatever we
  // make of the body, so its view decides the reader used.
  if (req.is_multipart_form_data()) {
    MultipartField field(name, limit);
    const bool complete =
        reader([&](const httplib::MultipartFormData& part) { return field.OnHeader(part); },
               [&](const char* data, std::size_t n) { return field.OnData(data, n); });
    if (field.TooLarge()) return std::unexpected(BodyRefusal::kTooLarge);
    if (FormKindOf(req.get_header_value("Content-Type")) != FormKind::kMultipart) return "";
    return field.Finish(complete);
  }
  // Other bodies are read to their end too, so that the connection can carry the next
  // request, but only a URL-encoded one is kept.
  const bool keep = FormKindOf(req.get_header_value("Content-Type")) == FormKind::kUrlEncoded;
  std::string body;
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
  if (!keep) return "";
  return FirstUrlEncodedValue(body, name).value_or("");
}

}  // namespace kiv::processor
