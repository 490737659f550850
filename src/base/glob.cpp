#include "base/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "base/utf8.h"

namespace kiv::base {
namespace {

struct Range {
  char32_t lo, hi;
};

struct Token {
  enum class Kind { kStar, kAny, kByte, kClass };
  explicit Token(Kind k, char b = 0) : kind(k), byte(b) {}
  Kind kind;
  char byte;
  bool negated = false;
  std::vector<Range> ranges;
};

using Tokens = std::vector<Token>;

std::unexpected<Error> badPattern() { return Fail(std::string(kBadPatternText)); }

// One element of a character class, with its escape; i moves past it.
bool classChar(std::string_view p, std::size_t& i, char32_t& r) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\' && ++i >= p.size()) return false;
  const Rune rune = DecodeRune(p, i);
  if (!rune.valid) return false;
  r = rune.value;
  i += rune.width;
  // A class must be closed, so something always follows an element.
  return i < p.size();
}

std::expected<Tokens, Error> compile(std::string_view p) {
  Tokens tokens;
  for (std::size_t i = 0; i < p.size();) {
    switch (p[i]) {
      case '*':
        if (tokens.empty() || tokens.back().kind != Token::Kind::kStar) {
          tokens.emplace_back(Token::Kind::kStar);
        }
        ++i;
        break;
      case '?':
        tokens.emplace_back(Token::Kind::kAny);
        ++i;
        break;
      case '\\':
        if (i + 1 >= p.size()) return badPattern();
        tokens.emplace_back(Token::Kind::kByte, p[i + 1]);
        i += 2;
        break;
      case '[': {
        Token t(Token::Kind::kClass);
        ++i;
        if (i < p.size() && p[i] == '^') {
          t.negated = true;
          ++i;
        }
        for (;;) {
          if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
            ++i;
            break;
          }
          Range r{};
          if (!classChar(p, i, r.lo)) return badPattern();
          r.hi = r.lo;
          if (p[i] == '-' && !classChar(p, ++i, r.hi)) return badPattern();
          t.ranges.push_back(r);
        }
        tokens.push_back(std::move(t));
        break;
      }
      default:
        tokens.emplace_back(Token::Kind::kByte, p[i]);
        ++i;
    }
  }
  return tokens;
}

// Whether token t (not a star) matches at name[i]; w is the width it covers.
bool matchOne(const Token& t, std::string_view name, std::size_t i, std::size_t& w) {
  switch (t.kind) {
    case Token::Kind::kByte:
      w = 1;
      return name[i] == t.byte;
    case Token::Kind::kAny:
      w = DecodeRune(name, i).width;
      return name[i] != '/';
    case Token::Kind::kClass: {
      // A malformed byte is one character, the replacement character.
      const Rune rune = DecodeRune(name, i);
      const char32_t r = rune.value;
      w = rune.width;
      const bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                                  [r](const Range& x) { return x.lo <= r && r <= x.hi; });
      return in != t.negated;
    }
    case Token::Kind::kStar:
      break;
  }
  return false;
}

// Every token but a star covers one character, so when a match fails it is enough to let the
// latest star take one more byte and try again from there.
bool matchTokens(const Tokens& tokens, std::string_view name) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t ti = 0, ni = 0;
  std::size_t starTi = kNone, starNi = 0;
  while (ti < tokens.size() || ni < name.size()) {
    if (ti < tokens.size()) {
      const Token& t = tokens[ti];
      if (t.kind == Token::Kind::kStar) {
        starTi = ti++;
        starNi = ni;
        continue;
      }
      std::size_t w = 0;
      if (ni < name.size() && matchOne(t, name, ni, w)) {
        ti++;
        ni += w;
        continue;
      }
    } else if (starTi != kNone && starTi + 1 == tokens.size()) {
      // A trailing star takes the rest, unless the rest crosses a directory.
      return name.find('/', ni) == std::string_view::npos;
    }
    if (starTi == kNone || starNi >= name.size() || name[starNi] == '/') return false;
    ti = starTi + 1;
    ni = ++starNi;
  }
  return true;
}

bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// The shortest path naming the same file by lexical processing alone: no repeated or trailing
// "/", no "." elements, and ".." elements folded into their parent where there is one.
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Adds the names of dir that match pattern, in lexical order.
void globDir(const std::string& dir, const Tokens& pattern, std::vector<std::string>& out) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (!d) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (matchTokens(pattern, n)) names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) out.push_back(cleanPath(dir + "/" + n));
}

std::expected<std::vector<std::string>, Error> glob(std::string_view pattern) {
  auto all = compile(pattern);
  if (!all) return std::unexpected(all.error());
  std::vector<std::string> out;
  // No file name holds a NUL byte, and the system would read the name only up to it: a
  // directory part cut there names its parent, and every name found below would be taken for
  // a directory, each listing that parent again.
  if (pattern.find('\0') != std::string_view::npos) return out;
  if (!hasMeta(pattern)) {
    struct stat st;
    if (lstat(std::string(pattern).c_str(), &st) == 0) out.emplace_back(pattern);
    return out;
  }
  const std::size_t slash = pattern.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : pattern.substr(0, slash + 1);
  const std::string_view file = pattern.substr(dir.size());
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    dir.remove_suffix(1);
  }
  auto filePattern = compile(file);
  if (!filePattern) return std::unexpected(filePattern.error());
  if (!hasMeta(dir)) {
    globDir(std::string(dir), *filePattern, out);
    return out;
  }
  auto dirs = glob(dir);
  if (!dirs) return dirs;
  for (const auto& d : *dirs) globDir(d, *filePattern, out);
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, Error> Glob(std::string_view pattern) {
  return glob(pattern);
}

std::expected<bool, Error> GlobMatch(std::string_view pattern, std::string_view name) {
  auto tokens = compile(pattern);
  if (!tokens) return std::unexpected(tokens.error());
  return matchTokens(*tokens, name);
}

}  // namespace kiv::base
