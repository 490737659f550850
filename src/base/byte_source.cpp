/*
 * Reads straight from a descriptor, so a count below size is normal.
 */
#include "base/byte_source.h"

#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"

namespace kiv::base {

std::expected<std::size_t, ReadFailure> FdSource::Read(char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal interrupted the call before any data arrived: try again.
    if (errno == EINTR) continue;
    const int err = errno;
    return std::unexpected(ReadFailure{err, ErrnoText(err)});
  }
}

}  // namespace kiv::base
