#pragma once
// LogFormatScanner: matches lines against a log format without a regular-expression engine.
//
// A log format's line pattern has a simple shape: literal text, and variables that each take
// every character up to the next occurrence of the one character that follows them in the
// format. Such a pattern admits at most one way to match a line, so a left-to-right scan
// (compare the literal, find the stop character, compare the next literal, ...) gives exactly
// what a leftmost-first regex engine gives, several times faster. LogFormatMatcher builds a
// scanner only for formats of that shape and keeps the regex for everything else.
//
// The scanner is immutable after construction and may be used from several threads at once.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::processor {

class LogFormatScanner {
 public:
  // One variable and the literal text after it.
  struct Step {
    std::size_t slot;     // where the variable's value goes
    char stop;            // the value runs up to the first occurrence of this byte
    std::string literal;  // follows the value: starts with stop, or is empty when the
                          // variable ends the line (its value then must not hold stop)
  };

  // prefix: literal text before the first variable.
  LogFormatScanner(std::string prefix, std::vector<Step> steps);

  // Whether line matches as a whole; on success values[step.slot] holds each variable's value
  // (a view into line; a later step with the same slot overwrites an earlier one). values must
  // have room for every slot. On failure values are unspecified.
  bool Match(std::string_view line, std::span<std::string_view> values) const;

 private:
  std::string prefix_;
  std::vector<Step> steps_;
};

}  // namespace kiv::processor
