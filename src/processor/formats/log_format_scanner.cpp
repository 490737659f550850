#include "processor/formats/log_format_scanner.h"

#include <cstring>
#include <utility>

namespace kiv::processor {
namespace {

// Whether the literal stands at `at`, whose first byte is already known to be the literal's.
// The literals between a format's variables are a few bytes (" - ", "\" "): comparing them here
// costs less than a call.
bool restOfLiteralAt(const char* at, std::string_view literal) {
  for (std::size_t i = 1; i < literal.size(); ++i) {
    if (at[i] != literal[i]) return false;
  }
  return true;
}

}  // namespace

LogFormatScanner::LogFormatScanner(std::string prefix, std::vector<Step> steps)
    : prefix_(std::move(prefix)), steps_(std::move(steps)) {}

bool LogFormatScanner::Match(std::string_view line, std::span<std::string_view> values) const {
  if (!line.starts_with(prefix_)) return false;
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  const char* pos = begin + prefix_.size();
  for (const Step& step : steps_) {
    const auto left = static_cast<std::size_t>(end - pos);
    const auto* stop =
        left == 0 ? nullptr : static_cast<const char*>(std::memchr(pos, step.stop, left));
    if (step.literal.empty()) {
      // The variable ends the line; a stop byte inside it means the line has more fields
      // than the format.
      if (stop != nullptr) return false;
      values[step.slot] = std::string_view(pos, left);
      pos = end;
      continue;
    }
    if (stop == nullptr) return false;
    values[step.slot] = std::string_view(pos, static_cast<std::size_t>(stop - pos));
    const auto rest = static_cast<std::size_t>(end - stop);
    if (rest < step.literal.size() || !restOfLiteralAt(stop, step.literal)) return false;
    pos = stop + step.literal.size();
  }
  return pos == end;
}

}  // namespace kiv::processor
