/*
 * Cuts a text at its commas into trimmed, owned strings.
 */
#include "base/split_list.h"

#include "base/white_space.h"

namespace kiv::base {

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t comma = text.find(',');
    // Without a comma, npos takes the whole rest as last piece.
    out.emplace_back(TrimSpace(text.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace kiv::base
