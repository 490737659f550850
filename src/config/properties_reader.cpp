#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "config/file_readers.h"
#include "config/text_escapes.h"

namespace kiv::config {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

struct LogicalLine {
  std::string text;
  int number;  // of its first physical line, for messages
};

// Splits the text into physical lines (\n, \r\n or \r) and joins a line that ends in an odd
// number of backslashes with the next one, dropping the next one's leading blanks.
std::vector<LogicalLine> logicalLines(std::string_view text) {
  std::vector<LogicalLine> lines;
  std::string pending;
  int pendingStart = 0;
  bool continuing = false;
  int number = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    ++number;
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
      pos = end + 2;
    } else {
      pos = end + 1;
    }

    if (continuing) {
      while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    } else {
      pendingStart = number;
      // A comment line never continues, whatever it ends with.
      std::size_t first = 0;
      while (first < line.size() && isBlank(line[first])) ++first;
      if (first < line.size() && (line[first] == '#' || line[first] == '!')) continue;
    }
    std::size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
    continuing = backslashes % 2 == 1;
    if (continuing) line.remove_suffix(1);
    pending += line;
    if (!continuing) {
      lines.push_back({std::move(pending), pendingStart});
      pending.clear();
    }
  }
  if (continuing) lines.push_back({std::move(pending), pendingStart});
  return lines;
}

// Removes the escapes of one key or value: \t \n \r \f, \uXXXX and \x for any other x.
std::expected<std::string, base::Error> unescape(std::string_view s, int lineNumber) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        long cp = HexDigits(s, i + 1, 4);
        if (cp < 0)
          return base::Fail(fmt::format("line {}: malformed \\uxxxx encoding", lineNumber));
        i += 4;
        // A surrogate pair written as two escapes is one character.
        if (cp >= 0xD800 && cp < 0xDC00 && s.substr(i + 1, 2) == "\\u") {
          const long low = HexDigits(s, i + 3, 4);
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        base::AppendUtf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::expected<Settings, base::Error> ReadPropertiesSettings(std::string_view text) {
  Settings settings;
  for (const LogicalLine& line : logicalLines(text)) {
    std::string_view s = line.text;
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    if (s.empty()) continue;

    // The key ends at the first unescaped '=', ':' or blank.
    std::size_t keyEnd = 0;
    while (keyEnd < s.size()) {
      const char c = s[keyEnd];
      if (c == '\\' && keyEnd + 1 < s.size()) {
        keyEnd += 2;
        continue;
      }
      if (c == '=' || c == ':' || isBlank(c)) break;
      ++keyEnd;
    }
    std::string_view rest = s.substr(std::min(keyEnd, s.size()));
    while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) rest.remove_prefix(1);
    while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);

    auto key = unescape(s.substr(0, keyEnd), line.number);
    if (!key) return std::unexpected(key.error());
    auto value = unescape(rest, line.number);
    if (!value) return std::unexpected(value.error());
    settings.insert_or_assign(std::move(*key), Value(std::move(*value)));
  }
  return settings;
}

}  // namespace kiv::config
