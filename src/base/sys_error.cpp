#include "base/sys_error.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>

namespace kiv::base {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string PathError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(err));
}

}  // namespace kiv::base
