#include "processor/receivers/php/scanned_server_variables.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "processor/receivers/php/server_variables.h"

namespace kiv::processor {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One pass over the text; every method returns false for text it leaves to the full decoder.
class Scanner {
 public:
  Scanner(std::string_view text, ScannedServerVariables& out) : t_(text), out_(out) {}

  bool Object() {
    blanks();
    if (!take('{')) return false;
    blanks();
    if (take('}')) return end();
    for (;;) {
      ScannedMember& m = out_.members.emplace_back();
      m.position = out_.members.size();
      blanks();
      if (!string(m.name)) return false;
      blanks();
      if (!take(':')) return false;
      blanks();
      if (!value(m)) return false;
      blanks();
      if (take('}')) return end();
      if (!take(',')) return false;
    }
  }

 private:
  bool take(char c) {
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  void blanks() {
    while (i_ < t_.size() && isBlank(t_[i_])) ++i_;
  }
  bool end() {
    blanks();
    return i_ == t_.size();
  }

  bool value(ScannedMember& m) {
    if (i_ >= t_.size()) return false;
    using Kind = ScannedMember::Kind;
    switch (t_[i_]) {
      case '"':
        m.kind = Kind::kString;
        return string(m.text);
      case 't':
        m.kind = Kind::kTrue;
        return word("true");
      case 'f':
        m.kind = Kind::kFalse;
        return word("false");
      case 'n':
        m.kind = Kind::kNull;
        return word("null");
      case '[':
      case '{':
        m.kind = Kind::kNested;
        return nested(m.nested);
      default:
        m.kind = Kind::kNumber;
        return number(m.number);
    }
  }

  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // JSON number syntax, read to the nearest double. An integer reads as the full decoder's
  // integers do: "-0" is 0.
  bool number(double& out) {
    const std::size_t start = i_;
    take('-');
    if (take('0')) {
    } else if (i_ < t_.size() && base::IsDigit(t_[i_])) {
      while (i_ < t_.size() && base::IsDigit(t_[i_])) ++i_;
    } else {
      return false;
    }
    bool integer = true;
    if (take('.')) {
      integer = false;
      if (!digits()) return false;
    }
    if (take('e') || take('E')) {
      integer = false;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    const auto [end, ec] = std::from_chars(t_.data() + start, t_.data() + i_, out);
    // Out of range (overflow, and underflow, which the full decoder reads on its own terms).
    if (ec != std::errc() || end != t_.data() + i_) return false;
    if (integer && out == 0) out = 0;
    return true;
  }
  bool digits() {
    const std::size_t start = i_;
    while (i_ < t_.size() && base::IsDigit(t_[i_])) ++i_;
    return i_ > start;
  }

  // A string at t_[i_] == '"'. Without escapes it is a view of the text; with them it is
  // decoded into the object's storage, which the text's size bounds.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t start = i_;
    while (i_ < t_.size()) {
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        out = t_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c == '\\') return escaped(start, out);
      if (!character()) return false;
    }
    return false;
  }

  // One well-formed UTF-8 character that may stand in a JSON string as it is.
  bool character() {
    const unsigned char c = static_cast<unsigned char>(t_[i_]);
    if (c < 0x20) return false;
    if (c < 0x80) {
      ++i_;
      return true;
    }
    std::size_t follow = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      follow = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      follow = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      follow = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (i_ + follow >= t_.size()) return false;
    for (std::size_t k = 1; k <= follow; ++k) {
      const unsigned char b = static_cast<unsigned char>(t_[i_ + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i_ += follow + 1;
    return true;
  }

  // The rest of a string from its first backslash, decoded into storage.
  bool escaped(std::size_t start, std::string_view& out) {
    if (!out_.decoded) {
      out_.decoded = std::make_unique_for_overwrite<char[]>(t_.size());
      used_ = out_.decoded.get();
    }
    char* const begin = used_;
    char* w = std::copy(t_.data() + start, t_.data() + i_, begin);
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '"') {
        ++i_;
        out = std::string_view(begin, static_cast<std::size_t>(w - begin));
        used_ = w;
        return true;
      }
      if (c != '\\') {
        const std::size_t from = i_;
        if (!character()) return false;
        w = std::copy(t_.data() + from, t_.data() + i_, w);
        continue;
      }
      if (++i_ >= t_.size()) return false;
      const char e = t_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *w++ = e;
          break;
        case 'b':
          *w++ = '\b';
          break;
        case 'f':
          *w++ = '\f';
          break;
        case 'n':
          *w++ = '\n';
          break;
        case 'r':
          *w++ = '\r';
          break;
        case 't':
          *w++ = '\t';
          break;
        case 'u':
          if (!codePoint(w)) return false;
          break;
        default:
          return false;
      }
    }
    return false;
  }

  // \uXXXX (i_ after the "u"), a surrogate pair as one character; lone surrogates are left to
  // the full decoder. Never longer decoded than written: 6 or 12 bytes give at most 4.
  bool codePoint(char*& w) {
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    w = base::EncodeUtf8(w, cp);
    return true;
  }
  bool hex4(std::uint32_t& cp) {
    if (i_ + 4 > t_.size()) return false;
    for (int k = 0; k < 4; ++k) {
      const int v = base::HexValue(t_[i_++]);
      if (v < 0) return false;
      cp = cp * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
  }

  // An array or object as a member's value: its extent found here, its reading left to the
  // JSON library.
  bool nested(std::shared_ptr<const nlohmann::json>& out) {
    const Nesting n = WalkNesting(t_.substr(i_), true);
    // The object around counts as one level more.
    if (n.open != 0 || n.deepest >= kServerVariablesMaxDepth) return false;
    const std::string_view whole = t_.substr(i_, n.end);
    i_ += n.end;
    nlohmann::json value;
    try {
      value = nlohmann::json::parse(whole.begin(), whole.end(), nullptr, false);
    } catch (const nlohmann::json::exception&) {
      return false;
    }
    if (value.is_discarded()) return false;
    out = std::make_shared<const nlohmann::json>(std::move(value));
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  ScannedServerVariables& out_;
  char* used_ = nullptr;  // the end of what storage holds
};

bool byNameThenPosition(const ScannedMember& a, const ScannedMember& b) {
  const int c = a.name.compare(b.name);
  return c < 0 || (c == 0 && a.position < b.position);
}

// Sorted by name; of equal names the one that came last stays.
void sortKeepingLast(std::vector<ScannedMember>& members) {
  std::sort(members.begin(), members.end(), byNameThenPosition);
  std::size_t kept = 0;
  for (std::size_t r = 0; r < members.size(); ++r) {
    if (kept > 0 && members[kept - 1].name == members[r].name) {
      members[kept - 1] = std::move(members[r]);
    } else {
      if (kept != r) members[kept] = std::move(members[r]);
      ++kept;
    }
  }
  members.resize(kept);
}

}  // namespace

const ScannedMember* ScannedServerVariables::Find(std::string_view name) const {
  const auto it =
      std::lower_bound(members.begin(), members.end(), name,
                       [](const ScannedMember& m, std::string_view n) { return m.name < n; });
  return it != members.end() && it->name == name ? &*it : nullptr;
}

std::optional<ScannedServerVariables> ScanServerVariables(std::string_view text) {
  ScannedServerVariables out;
  out.members.reserve(48);
  if (!Scanner(text, out).Object()) return std::nullopt;
  sortKeepingLast(out.members);
  return out;
}

}  // namespace kiv::processor
