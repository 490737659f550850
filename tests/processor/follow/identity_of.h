#pragma once
// The identity of a file in a test, as the follower reads it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "processor/follow/file_identity.h"

namespace kiv::testing {

// The identity of the file at path as it is now; a zero identity (and a failed test) when it
// cannot be read or has no first line yet.
inline processor::FileIdentity IdentityOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto id = processor::FileIdentity::Of(fd);
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(id.has_value()) << path;
  return id.value_or(processor::FileIdentity{});
}

}  // namespace kiv::testing
