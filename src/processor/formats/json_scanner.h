#pragma once
// JsonScanner: steps through one JSON text (RFC 8259) value by value, for decoders that want
// only some of it and keep text fields byte for byte: bytes between quotes are taken as they
// are (no UTF-8 check), escapes are decoded, \u escapes to UTF-8 (a surrogate that is not part
// of a pair to U+FFFD). Nesting is followed on a stack of its own, at most 10,000 deep.
//
// The first syntax error is kept, in the wording of the messages:
//   "unexpected end of JSON input"
//   "invalid character 'x' <where>" (bytes outside printable ASCII as '\xNN'), e.g.
//   "invalid character '}' looking for beginning of object key string"
// and every step that meets it returns false. The scanner reads a view that the caller keeps.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::processor {

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : s_(text) {}

  bool At(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool AtEnd() const { return i_ >= s_.size(); }
  void Advance() { ++i_; }
  std::size_t Pos() const { return i_; }
  std::string_view Text() const { return s_; }
  void SkipSpace();

  // The JSON type of the value that starts here ("string", "number", "object", "array",
  // "boolean", "null"), or null after noting a syntax error.
  const char* TypeAt();
  // A string literal starting here: its decoded text is appended to out (when given); with
  // key, a view of the text (into the line, or into a buffer when it holds escapes, valid
  // until the next key).
  bool String(std::string* out, std::string_view* key);
  // A number starting here; integer (when given) tells whether it had neither fraction nor
  // exponent. Its text is Text().substr(start, Pos() - start).
  bool Number(bool* integer);
  // One value of any kind starting here (after white space), checked and passed over.
  bool SkipValue();

  // Notes a syntax error: the first one noted stays. Both return false.
  bool Fail(std::string text);
  bool Invalid(std::string_view where);  // the character here (or the end), then where
  const std::optional<std::string>& SyntaxError() const { return syntax_; }

 private:
  static constexpr std::size_t kMaxDepth = 10000;

  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  bool escape(std::string* out);
  bool hex4(std::uint32_t& cp);
  bool literal(std::string_view word);
  bool memberKey();

  std::string_view s_;
  std::size_t i_ = 0;
  std::string keyBuffer_;
  std::vector<char> stack_;  // closing brackets of the values open in SkipValue
  std::optional<std::string> syntax_;
};

}  // namespace kiv::processor
