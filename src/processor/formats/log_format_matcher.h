#pragma once
// LogFormatMatcher: turns an nginx-style log format ("$remote_addr - [$time_local] ...") into
// a line pattern, and a line into the values of the format's variables.
//
// The pattern text is the regular expression that the format defines: the format with a blank
// appended, regex-escaped, every "$name" followed by a character c replaced by a named group
// matching a run of characters other than c, trimmed of blanks and anchored to the whole line.
// That text is what users see in "does not match" messages, and its leftmost-first matching
// (RE2) defines the results. Most formats are matched by a LogFormatScanner that gives the
// same results several times faster; the compiled regex stays for the formats it cannot take.
// Lines are matched as bytes, so lines that are not valid UTF-8 match like any other.
//
// Built once per source; immutable afterwards and safe to share between threads. Used by the
// nginx-format sources and the syslog receiver.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "processor/formats/log_format_entry.h"
#include "processor/formats/log_format_scanner.h"

namespace re2 {
class RE2;
}

namespace kiv::processor {

class LogFormatMatcher {
 public:
  enum class Engine {
    kFastest,  // the scanner where the format allows it, else the regex
    kRegex,    // always the regex (the reference the scanner is measured and tested against)
  };

  // The matcher for format, or an error when the format gives no valid pattern.
  static std::expected<LogFormatMatcher, base::Error> Build(std::string_view format,
                                                            Engine engine = Engine::kFastest);

  LogFormatMatcher(LogFormatMatcher&&) noexcept;
  LogFormatMatcher& operator=(LogFormatMatcher&&) noexcept;
  ~LogFormatMatcher();

  const std::string& Format() const { return format_; }
  // The generated pattern text.
  const std::string& Pattern() const { return pattern_; }
  // The format's variables, each once, sorted by name; an entry's values follow this order.
  const std::vector<std::string>& Names() const { return names_; }
  // Position of a variable in Names(), if the format has it.
  std::optional<std::size_t> Index(std::string_view name) const;
  bool UsesScanner() const { return scanner_.has_value(); }

  // Matches the whole line. On success entry holds one value per variable (a variable used
  // twice keeps its last occurrence), as views into line. Otherwise the error
  // "access log line '<line>' does not match given format '<pattern>'".
  base::Status Match(std::string_view line, LogFormatEntry& entry) const;
  std::expected<LogFormatEntry, base::Error> Match(std::string_view line) const;

 private:
  LogFormatMatcher() = default;
  bool matchRegex(std::string_view line, std::vector<std::string_view>& values) const;

  std::string format_;
  std::string pattern_;
  std::vector<std::string> names_;
  std::vector<std::size_t> groupSlots_;  // capture group i+1 of regex_ -> position in names_
  std::unique_ptr<re2::RE2> regex_;
  std::optional<LogFormatScanner> scanner_;
};

}  // namespace kiv::processor
