#pragma once
// SplitList: the pieces of a comma-separated option value (file patterns, field names), as
// the options that take a list write them. Pure function over a view.

#include <string>
#include <string_view>
#include <vector>

namespace kiv::base {

// text split at every "," and each piece trimmed of white space (TrimSpace); empty pieces
// stay, so an empty text is one empty piece.
std::vector<std::string> SplitList(std::string_view text);

}  // namespace kiv::base
