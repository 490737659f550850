/*
 * Parses HCL text into settings in a single pass, with one position in the text as the state all
 * steps share. readItems reads keys and hands what follows to readValue, which chooses a reader by
 * the first character and calls back into readItems for a block, so nesting follows the call
 * stack. Each reader starts on the first character of its construct and leaves the position just
 * after it, except that a heredoc stops before the line break that ends it. The first error stops
 * the parse and is returned with its line and column.
 */
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "config/file_readers.h"
#include "config/scalar_text.h"
#include "config/text_escapes.h"

namespace kiv::config {
namespace {

// A recursive-descent reader over the whole text. Items are "key = value" or "key { ... }",
// separated by line breaks or commas; a key is a name or a quoted string.
class HclReader {
 public:
  // Only the view is kept, so the text must outlive the reader; keys and values are copied out of
  // it.
  explicit HclReader(std::string_view text) : text_(text) {}

  std::expected<Settings, base::Error> readFile() {
    Settings settings;
    if (auto ok = readItems(settings, '\0'); !ok) return std::unexpected(ok.error());
    return settings;
  }

 private:
  // Line and column are worked out by rescanning from the start, so the parser has only pos_ to
  // maintain. Both start at 1 and columns count bytes: for "a = ?" the position is 4 and the
  // message begins "At 1:5".
  std::unexpected<base::Error> fail(std::string_view what) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return base::Fail(fmt::format("At {}:{}: {}", line, column, what));
  }

  // The comparison is >= because readHeredoc can step one past the end when the last line has no
  // line break.
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

  // Skips blanks and comments; line breaks too when newlines is set.
  void skipSpace(bool newlines) {
    // A line comment stops before its line break, so with newlines unset the caller still sees the
    // break that ends an item. A block comment is skipped whole even when it spans lines, and an
    // unclosed one runs to the end of the text.
    while (!atEnd()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || (newlines && c == '\n')) {
        ++pos_;
      } else if (c == '#' || (c == '/' && text_.substr(pos_, 2) == "//")) {
        while (!atEnd() && text_[pos_] != '\n') ++pos_;
      } else if (c == '/' && text_.substr(pos_, 2) == "/*") {
        const std::size_t end = text_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? text_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  static bool isNameChar(char c) {
    // The dot makes a.b a single key, not a nested one, and lets readNumber use the same test for
    // 1.5.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  }

  // Items up to `close` ('}' for a block, '\0' for the end of the file).
  base::Status readItems(Settings& into, char close) {
    while (true) {
      skipSpace(true);
      // The end of the file is tested with atEnd, because peek also returns '\0' for a NUL byte
      // inside the text.
      if (close == '\0' ? atEnd() : peek() == close) {
        if (close != '\0') ++pos_;
        return {};
      }
      if (atEnd()) return fail("unexpected end of file, expected '}'");

      std::string key;
      if (peek() == '"') {
        auto quoted = readString();
        if (!quoted) return std::unexpected(quoted.error());
        key = std::move(*quoted);
      } else if (isNameChar(peek())) {
        while (!atEnd() && isNameChar(peek())) key += text_[pos_++];
      } else {
        return fail(fmt::format("unexpected character '{}', expected a key", peek()));
      }

      // Line breaks are not skipped here, so '=' or '{' must stand on the same line as the key.
      skipSpace(false);
      Value value;
      if (peek() == '=') {
        ++pos_;
        skipSpace(false);
        auto read = readValue();
        if (!read) return std::unexpected(read.error());
        value = std::move(*read);
      } else if (peek() == '{') {
        auto read = readValue();
        if (!read) return std::unexpected(read.error());
        value = std::move(*read);
      } else {
        return fail(fmt::format("expected '=' or '{{' after key \"{}\"", key));
      }
      // A repeated key replaces the earlier value, and blocks are not merged: after s { a = 1 }
      // and then s { b = 2 }, s holds only b.
      into.insert_or_assign(std::move(key), std::move(value));

      // An item ends at a line break, a comma, the closing brace or the end of the file.
      skipSpace(false);
      // Just one separator is taken. Line breaks after it are skipped at the top of the loop, but
      // a second comma is refused there as not being a key. A closing brace is left for the loop's
      // first test to consume.
      if (peek() == ',' || peek() == '\n') {
        ++pos_;
      } else if (atEnd() && close != '\0') {
        return fail("unexpected end of file, expected '}'");
      } else if (!(close == '\0' ? atEnd() : peek() == close)) {
        return fail(fmt::format("unexpected character '{}' after a value", peek()));
      }
    }
  }

  std::expected<Value, base::Error> readValue() {
    const char c = peek();
    if (c == '"') {
      auto s = readString();
      if (!s) return std::unexpected(s.error());
      return Value(std::move(*s));
    }
    if (c == '<' && text_.substr(pos_, 2) == "<<") return readHeredoc();
    if (c == '[') return readList();
    if (c == '{') {
      ++pos_;
      Settings table;
      if (auto ok = readItems(table, '}'); !ok) return std::unexpected(ok.error());
      return Value(std::move(table));
    }
    // A bare word starting with any other character must be true or false; other text has to be
    // quoted.
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return readNumber();
    std::string word;
    while (!atEnd() && isNameChar(peek())) word += text_[pos_++];
    if (word == "true") return Value(true);
    if (word == "false") return Value(false);
    if (word.empty()) return fail(fmt::format("unexpected character '{}', expected a value", c));
    return fail(fmt::format("unknown value \"{}\"", word));
  }

  std::expected<Value, base::Error> readList() {
    ++pos_;  // '['
    ValueList list;
    while (true) {
      // Lists may span lines. Since ']' is tested before an item is read, a comma may follow the
      // last one: [1, 2,] has two items, while [1 2] fails for want of a comma.
      skipSpace(true);
      if (peek() == ']') {
        ++pos_;
        return Value(std::move(list));
      }
      if (atEnd()) return fail("unexpected end of file, expected ']'");
      auto item = readValue();
      if (!item) return std::unexpected(item.error());
      list.push_back(std::move(*item));
      skipSpace(true);
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != ']') {
        return fail("expected ',' or ']' in a list");
      }
    }
  }

  std::expected<Value, base::Error> readNumber() {
    const std::size_t start = pos_;
    while (!atEnd() && (isNameChar(peek()) || peek() == '+')) {
      // A sign belongs to the number only at its start or after an exponent.
      if ((peek() == '-' || peek() == '+') && pos_ != start &&
          !(text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E')) {
        break;
      }
      ++pos_;
    }
    const std::string number(text_.substr(start, pos_ - start));
    // Integers are tried first so that whole numbers keep their exact value instead of passing
    // through a double.
    if (auto i = ParseIntText(number)) return Value(*i);
    char* end = nullptr;
    const double d = std::strtod(number.c_str(), &end);
    // strtod must have used the whole text, so 1.2.3 is refused. It would also accept hexadecimal
    // floats, inf and nan; the letters x and n rule those out.
    if (number.empty() || end != number.c_str() + number.size() ||
        number.find_first_of("xXnN") != std::string::npos) {
      // Moves back so that the error points at the start of the number.
      pos_ = start;
      return fail(fmt::format("invalid number \"{}\"", number));
    }
    return Value(d);
  }

  // A double-quoted string on one line, with backslash escapes.
  std::expected<std::string, base::Error> readString() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      // A raw line break ends the search for the closing quote, so a missing quote is reported on
      // its own line.
      if (atEnd() || peek() == '\n') return fail("literal not terminated");
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) return fail("literal not terminated");
      const char e = text_[pos_++];
      switch (e) {
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case 'u':
        case 'U': {
          const std::size_t count = e == 'u' ? 4 : 8;
          const long cp = HexDigits(text_, pos_, count);
          if (cp < 0 || cp > 0x10FFFF) return fail("invalid unicode escape");
          pos_ += count;
          base::AppendUtf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          pos_ -= 2;  // report the backslash
          return fail(fmt::format("unknown escape sequence '\\{}'", e));
      }
    }
  }

  // <<NAME (or <<-NAME) up to a line holding only NAME; the text keeps its line breaks.
  std::expected<Value, base::Error> readHeredoc() {
    pos_ += 2;
    if (peek() == '-') ++pos_;
    const std::size_t nameStart = pos_;
    while (!atEnd() && isNameChar(peek())) ++pos_;
    const std::string_view name = text_.substr(nameStart, pos_ - nameStart);
    // The line break must follow the name directly, as \n or \r\n; even a trailing blank or
    // comment is an error.
    if (name.empty() || (peek() != '\n' && text_.substr(pos_, 2) != "\r\n")) {
      return fail("invalid heredoc anchor");
    }
    // The check above guarantees a line break here, so find cannot return npos.
    pos_ = text_.find('\n', pos_) + 1;
    std::string out;
    while (!atEnd()) {
      std::size_t end = text_.find('\n', pos_);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view line = text_.substr(pos_, end - pos_);
      // The trimmed copy serves only to recognise the closing name, which may therefore be
      // indented. The text itself keeps its indentation and any \r.
      std::string_view trimmed = line;
      while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) {
        trimmed.remove_prefix(1);
      }
      while (!trimmed.empty() &&
             (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r')) {
        trimmed.remove_suffix(1);
      }
      if (trimmed == name) {
        // Stops on the line break after the closing name, not past it, because readItems needs
        // that break to end the item. For a = <<X, hi and X on three lines, the value is "hi\n".
        pos_ = end;
        return Value(std::move(out));
      }
      out += line;
      out += '\n';
      pos_ = end + 1;
    }
    return fail(fmt::format("heredoc not terminated, expected \"{}\"", name));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<Settings, base::Error> ReadHclSettings(std::string_view text) {
  return HclReader(text).readFile();
}

}  // namespace kiv::config
