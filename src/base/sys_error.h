#pragma once
// System error texts in the wording the system's messages use: lower-case reasons
// ("no such file or directory") and path errors as "open /x/y: no such file or directory".

#include <string>
#include <string_view>

namespace kiv::base {

// The reason for errno value err, with a lower-case first letter.
std::string ErrnoText(int err);

// "<op> <path>: <reason>", e.g. PathError("open", "/x", ENOENT).
std::string PathError(std::string_view op, std::string_view path, int err);

}  // namespace kiv::base
