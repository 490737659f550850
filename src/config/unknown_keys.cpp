/*
 * Compares the keys of a parsed configuration file with the set of known ones and words a message
 * for each stranger. knownKeys merges field keys and option names into one set, UnknownKeys looks
 * each file key up there, and NearestKey scans the whole set by edit distance for a suggestion.
 */
#include "config/unknown_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "config/field_table.h"
#include "config/option_table.h"

namespace kiv::config {
namespace {

// Options that only the command line takes: the file's reader never looks at their keys.
constexpr std::string_view kCommandLineOnly[] = {"check-config", "reset-live-cap-after"};

const std::set<std::string, std::less<>>& knownKeys() {
  // Built on first use and kept until program exit, which lets NearestKey return views into its
  // strings.
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> out;
    for (const FieldInfo& info : Fields()) {
      if (!info.key.empty()) out.emplace(info.key);
    }
    for (const Option& option : Options()) {
      if (std::ranges::find(kCommandLineOnly, option.name) == std::end(kCommandLineOnly)) {
        out.insert(option.name);
      }
    }
    return out;
  }();
  return keys;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Levenshtein distance over bytes, letter case ignored.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // One row stands in for the whole matrix: diagonal keeps the previous row's entry at j - 1,
    // which row[j - 1] no longer holds.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitute = diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::optional<std::string_view> NearestKey(std::string_view key) {
  std::optional<std::string_view> best;
  std::size_t bestDistance = 0;
  for (const std::string& known : knownKeys()) {
    const std::size_t distance = editDistance(key, known);
    // For "nginx_log" against "nginx-log" the distance is 1 and 3 <= 9, so it qualifies; between
    // keys of two characters a single edit is already too many.
    if (distance == 0 || distance * 3 > std::max(key.size(), known.size())) continue;
    // On a tie the alphabetically first key stays.
    if (!best || distance < bestDistance) {
      best = known;
      bestDistance = distance;
    }
  }
  return best;
}

std::vector<std::string> UnknownKeys(const Settings& file) {
  std::vector<std::string> out;
  for (const auto& [key, value] : file) {
    if (knownKeys().contains(key)) continue;
    if (const auto nearest = NearestKey(key)) {
      out.push_back(fmt::format("unknown key '{}' (did you mean '{}'?)", key, *nearest));
    } else {
      out.push_back(fmt::format("unknown key '{}'", key));
    }
  }
  return out;
}

}  // namespace kiv::config
