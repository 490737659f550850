#pragma once
// Shell-style file-name patterns, as log followers use them to find the files to follow.
//   *       any run of characters other than "/"
//   ?       one character other than "/"
//   [...]   one character of the class: single characters and ranges lo-hi, negated by a
//           leading "^"; inside, "\" escapes the next character, and "-" or "]" as a first
//           element must be escaped
//   \c      the character c itself
// A leading dot in a name is nothing special: "*" matches hidden files too. Characters are
// UTF-8 code points; a byte that is not valid UTF-8 counts as one character.
// Pure functions over the file system as it is at the call; nothing is kept between calls.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::base {

// The cause in errors about malformed patterns.
inline constexpr std::string_view kBadPatternText = "syntax error in pattern";

// The existing names that pattern matches. Wildcards may stand in directory parts too; names
// found in one directory come in byte-wise lexical order, directories in the order they were
// found. A directory that cannot be read yields nothing and no error. A pattern without
// wildcards yields itself when that name exists (a dangling symbolic link counts). Names are
// joined to their directory in cleaned form ("./a/../b.log" gives "b.log" for "./a/../*.log").
// The only error is a malformed pattern, text kBadPatternText, whether or not any name could
// have matched.
std::expected<std::vector<std::string>, Error> Glob(std::string_view pattern);

// Whether name as a whole matches pattern, or kBadPatternText if pattern is malformed.
std::expected<bool, Error> GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace kiv::base
