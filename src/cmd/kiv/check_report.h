#pragma once
// CheckReport: what --check-config found, in the order it was found. Errors are what would
// stop kiv or leave it doing something else than the configuration asks; warnings are worth a
// look but do not fail the check; notes say what the configuration does.

#include <cstddef>
#include <string>
#include <vector>

namespace kiv::cmd {

class CheckReport {
 public:
  void Error(std::string text) {
    add("error: ", std::move(text));
    ++errors_;
  }
  void Warning(std::string text) {
    add("warning: ", std::move(text));
    ++warnings_;
  }
  void Note(std::string text) { add("", std::move(text)); }

  std::size_t Errors() const { return errors_; }
  std::size_t Warnings() const { return warnings_; }

  // One line per finding: "error: <text>", "warning: <text>", a note as it is.
  std::string Text() const;
  // The closing line: "configuration check: 2 errors, 1 warning" or
  // "configuration check: no problems found".
  std::string Summary() const;

 private:
  void add(const char* prefix, std::string text) { lines_.push_back(prefix + std::move(text)); }

  std::vector<std::string> lines_;
  std::size_t errors_ = 0;
  std::size_t warnings_ = 0;
};

}  // namespace kiv::cmd
