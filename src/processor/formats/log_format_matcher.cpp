#include "processor/formats/log_format_matcher.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "base/format.h"

namespace kiv::processor {
namespace {

// The characters that are special in a regular expression, escaped by the pattern builder.
constexpr std::string_view kRegexSpecial = "\\.+*?()|[]{}^$";

std::string quoteMeta(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (kRegexSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Inverse of quoteMeta for text that quoteMeta produced.
std::string unquoteMeta(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// A piece of the escaped format: literal text, or a variable with the character after it.
struct Token {
  bool variable = false;
  std::string text;  // literal: the escaped text
  std::string name;  // variable: its name
  std::string stop;  // variable: the character after it (one UTF-8 character)
  std::string tail;  // variable: that character as it stands in the escaped text
};

// "$name" followed by one (possibly escaped) character, in the escaped format text.
const re2::RE2& variablePattern() {
  static const re2::RE2 re(R"(\\\$([a-z_]+)(\\?(.)))");
  return re;
}

std::vector<Token> tokenize(std::string_view format) {
  std::string escaped = quoteMeta(format);
  escaped += ' ';
  std::vector<Token> tokens;
  const re2::StringPiece text(escaped.data(), escaped.size());
  std::array<re2::StringPiece, 4> m;
  std::size_t pos = 0;
  while (pos < escaped.size() &&
         variablePattern().Match(text, pos, escaped.size(), re2::RE2::UNANCHORED, m.data(),
                                 static_cast<int>(m.size()))) {
    const auto start = static_cast<std::size_t>(m[0].data() - escaped.data());
    if (start > pos) tokens.push_back({.text = escaped.substr(pos, start - pos)});
    tokens.push_back({.variable = true,
                      .name = std::string(m[1].data(), m[1].size()),
                      .stop = std::string(m[3].data(), m[3].size()),
                      .tail = std::string(m[2].data(), m[2].size())});
    pos = start + m[0].size();
  }
  if (pos < escaped.size()) tokens.push_back({.text = escaped.substr(pos)});
  return tokens;
}

// Trims blanks from both ends of the pattern the tokens spell. Blanks only occur in literal
// text and in the character after a variable, so trimming works on those.
void trimBlanks(std::vector<Token>& tokens) {
  while (!tokens.empty() && !tokens.front().variable) {
    std::string& t = tokens.front().text;
    t.erase(0, std::min(t.find_first_not_of(' '), t.size()));
    if (!t.empty()) break;
    tokens.erase(tokens.begin());
  }
  while (!tokens.empty()) {
    Token& last = tokens.back();
    std::string& t = last.variable ? last.tail : last.text;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (last.variable || !t.empty()) break;
    tokens.pop_back();
  }
}

std::string spell(const std::vector<Token>& tokens) {
  std::string out = "^";
  for (const Token& t : tokens) {
    if (t.variable) {
      out += fmt::format("(?P<{}>[^{}]*){}", t.name, t.stop, t.tail);
    } else {
      out += t.text;
    }
  }
  out += '$';
  return out;
}

// Every variable stops at one ASCII character other than a backslash: the shape the scanner
// matches. (A stop character outside ASCII is a UTF-8 character, not a byte; a backslash
// after a variable spells a class that swallows the rest of the pattern.)
bool asciiStops(const std::vector<Token>& tokens) {
  return std::ranges::all_of(tokens, [](const Token& t) {
    return !t.variable || (t.stop.size() == 1 && static_cast<unsigned char>(t.stop[0]) < 0x80 &&
                           t.stop[0] != '\\');
  });
}

std::size_t slotOf(const std::vector<std::string>& names, std::string_view name) {
  return static_cast<std::size_t>(std::ranges::lower_bound(names, name) - names.begin());
}

std::optional<LogFormatScanner> buildScanner(const std::vector<Token>& tokens,
                                             const std::vector<std::string>& names,
                                             const std::vector<std::size_t>& groupSlots) {
  std::string prefix;
  std::vector<LogFormatScanner::Step> steps;
  for (const Token& t : tokens) {
    if (!t.variable) {
      std::string literal = unquoteMeta(t.text);
      if (steps.empty()) {
        prefix = std::move(literal);
      } else {
        steps.back().literal += literal;
      }
      continue;
    }
    steps.push_back(
        {.slot = slotOf(names, t.name), .stop = t.stop[0], .literal = unquoteMeta(t.tail)});
  }
  // The regex must see the same variables in the same order, and each value must end where
  // its stop character starts the text after it; otherwise the scanner would not be faithful.
  if (steps.size() != groupSlots.size()) return std::nullopt;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].slot != groupSlots[i]) return std::nullopt;
    if (!steps[i].literal.empty() && steps[i].literal[0] != steps[i].stop) return std::nullopt;
    if (steps[i].literal.empty() && i + 1 != steps.size()) return std::nullopt;
  }
  return LogFormatScanner(std::move(prefix), std::move(steps));
}

}  // namespace

std::expected<LogFormatMatcher, base::Error> LogFormatMatcher::Build(std::string_view format,
                                                                     Engine engine) {
  std::vector<Token> tokens = tokenize(format);
  trimBlanks(tokens);

  LogFormatMatcher m;
  m.format_ = std::string(format);
  m.pattern_ = spell(tokens);

  re2::RE2::Options options;
  options.set_log_errors(false);
  auto regex = std::make_unique<re2::RE2>(m.pattern_, options);
  if (!regex->ok()) {
    return base::Fail(fmt::format("log format {} gives no valid pattern: {}", base::Quote(format),
                                  regex->error()));
  }
  // Lines are bytes: with ASCII stop characters a byte-wise (Latin-1) regex gives the same
  // results on UTF-8 text and still matches lines that are not valid UTF-8.
  const bool ascii = asciiStops(tokens);
  if (ascii) {
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    auto bytes = std::make_unique<re2::RE2>(m.pattern_, options);
    if (bytes->ok()) regex = std::move(bytes);
  }
  m.regex_ = std::move(regex);

  const int groups = m.regex_->NumberOfCapturingGroups();
  const std::map<int, std::string>& groupNames = m.regex_->CapturingGroupNames();
  for (const auto& [index, name] : groupNames) m.names_.push_back(name);
  std::ranges::sort(m.names_);
  m.names_.erase(std::unique(m.names_.begin(), m.names_.end()), m.names_.end());
  m.groupSlots_.assign(static_cast<std::size_t>(groups), m.names_.size());
  for (const auto& [index, name] : groupNames) {
    m.groupSlots_[static_cast<std::size_t>(index - 1)] = slotOf(m.names_, name);
  }

  if (engine == Engine::kFastest && ascii) {
    m.scanner_ = buildScanner(tokens, m.names_, m.groupSlots_);
  }
  return m;
}

LogFormatMatcher::LogFormatMatcher(LogFormatMatcher&&) noexcept = default;
LogFormatMatcher& LogFormatMatcher::operator=(LogFormatMatcher&&) noexcept = default;
LogFormatMatcher::~LogFormatMatcher() = default;

std::optional<std::size_t> LogFormatMatcher::Index(std::string_view name) const {
  const std::size_t slot = slotOf(names_, name);
  if (slot < names_.size() && names_[slot] == name) return slot;
  return std::nullopt;
}

bool LogFormatMatcher::matchRegex(std::string_view line,
                                  std::vector<std::string_view>& values) const {
  const std::size_t n = groupSlots_.size() + 1;
  std::array<re2::StringPiece, 32> small;
  std::vector<re2::StringPiece> large;
  re2::StringPiece* m = small.data();
  if (n > small.size()) {
    large.resize(n);
    m = large.data();
  }
  if (!regex_->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                     re2::RE2::UNANCHORED, m, static_cast<int>(n))) {
    return false;
  }
  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t slot = groupSlots_[i - 1];
    if (slot < values.size()) values[slot] = std::string_view(m[i].data(), m[i].size());
  }
  return true;
}

base::Status LogFormatMatcher::Match(std::string_view line, LogFormatEntry& entry) const {
  entry.names_ = &names_;
  entry.values_.assign(names_.size(), std::string_view());
  const bool matched =
      scanner_ ? scanner_->Match(line, entry.values_) : matchRegex(line, entry.values_);
  if (!matched) {
    return base::Fail(fmt::format("access log line '{}' does not match given format '{}'",
                                  base::CutOutside(line), pattern_));
  }
  return {};
}

std::expected<LogFormatEntry, base::Error> LogFormatMatcher::Match(std::string_view line) const {
  LogFormatEntry entry;
  if (auto status = Match(line, entry); !status) return std::unexpected(status.error());
  return entry;
}

}  // namespace kiv::processor
