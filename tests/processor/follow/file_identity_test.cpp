#include "processor/follow/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "temp_dir.h"

namespace kiv::processor {
namespace {

// The fingerprint covers the first line, or the first kFingerprintBytes of a longer one, and
// only once it can no longer change.
TEST(FileIdentityTest, FingerprintIsOfTheFirstLine) {
  const std::string kLong(FileIdentity::kFingerprintBytes, 'x');
  struct Case {
    const char* name;
    std::string head;
    std::optional<std::string> same;  // a head with the same fingerprint; nullopt: none yet
  } cases[] = {
      {"first line and its line feed", "GET /a\nGET /b\n", "GET /a\nanything else"},
      {"a carriage return belongs to the line", "GET /a\r\n", "GET /a\r\nGET /c\n"},
      {"a line longer than the limit: its first bytes", kLong + "tail", kLong + "other tail"},
      {"no line feed yet", "GET /a", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fingerprint = FileIdentity::Fingerprint(c.head);
    ASSERT_EQ(fingerprint.has_value(), c.same.has_value());
    if (c.same) {
      EXPECT_EQ(fingerprint, FileIdentity::Fingerprint(*c.same));
    }
  }
  EXPECT_NE(FileIdentity::Fingerprint("GET /a\n"), FileIdentity::Fingerprint("GET /b\n"));
}

// Message ids are made from the number: it must not change from one build or run to the next.
TEST(FileIdentityTest, NumberIsFixed) {
  const FileIdentity id{.device = 2049, .inode = 131074, .fingerprint = 0x9f86d081884c7d65};
  EXPECT_EQ(id.Number(), 0xf3a86fd308ad01acULL);
  EXPECT_NE((FileIdentity{.device = 2049, .inode = 131074, .fingerprint = 1}).Number(),
            id.Number());
  EXPECT_NE(FileIdentity{}.Number(), 0u);
}

TEST(FileIdentityTest, OfAnOpenFile) {
  testing::TempDir dir;
  const std::string path = dir.Write("access.log", "first\nsecond\n");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 6, SEEK_SET), 6);
  const auto id = FileIdentity::Of(fd);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->fingerprint, FileIdentity::Fingerprint("first\n"));
  // Read without moving the file's offset.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 6);
  ::close(fd);
}

}  // namespace
}  // namespace kiv::processor
