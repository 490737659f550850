/*
 * Renders the collected findings as text: the lines in the order they were added, and a closing
 * count that leaves notes out.
 */
#include "check_report.h"

#include <fmt/format.h>

namespace kiv::cmd {
namespace {

std::string counted(std::size_t n, const char* word) {
  // Only exactly one is singular, so one warning alone gives "0 errors, 1 warning".
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

}  // namespace

std::string CheckReport::Text() const {
  std::string text;
  for (const std::string& line : lines_) text += line + '\n';
  return text;
}

std::string CheckReport::Summary() const {
  if (errors_ == 0 && warnings_ == 0) return "configuration check: no problems found";
  return "configuration check: " + counted(errors_, "error") + ", " + counted(warnings_, "warning");
}

}  // namespace kiv::cmd
