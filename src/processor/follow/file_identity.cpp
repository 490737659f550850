/*
 * Builds a file's identity from an open descriptor and condenses it to one number. Of takes the
 * device and inode from fstat, reads the head of the file and lets Fingerprint hash its first
 * line; Number then hashes the three fields together. Each fnv call continues from the value it is
 * given, so the order of the bytes and fields is part of the result.
 */
#include "processor/follow/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace kiv::processor {
namespace {

// 64-bit FNV-1a: fixed by its definition, so the same bytes give the same value in every run.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint64_t fnv(std::uint64_t h, std::string_view bytes) {
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

// A number's eight bytes, least significant first, whatever the machine's byte order.
std::uint64_t fnv(std::uint64_t h, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    h ^= (v >> (8 * i)) & 0xff;
    h *= kFnvPrime;
  }
  return h;
}

}  // namespace

std::optional<std::uint64_t> FileIdentity::Fingerprint(std::string_view head) {
  head = head.substr(0, kFingerprintBytes);
  if (const auto lf = head.find('\n'); lf != std::string_view::npos) {
    // The line feed is hashed too: "ab\ncd" counts as three bytes, and whatever is appended later
    // leaves the value alone.
    head = head.substr(0, lf + 1);
  } else if (head.size() < kFingerprintBytes) {
    return std::nullopt;
  }
  return fnv(kFnvOffset, head);
}

std::optional<FileIdentity> FileIdentity::Of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::array<char, kFingerprintBytes> head;
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  if (n < 0) return std::nullopt;
  // An empty file gives n = 0 and an empty head, hence no identity.
  const auto fingerprint = Fingerprint({head.data(), static_cast<std::size_t>(n)});
  if (!fingerprint) return std::nullopt;
  return FileIdentity{.device = static_cast<std::uint64_t>(st.st_dev),
                      .inode = static_cast<std::uint64_t>(st.st_ino),
                      .fingerprint = *fingerprint};
}

std::uint64_t FileIdentity::Number() const {
  const std::uint64_t h = fnv(fnv(fnv(kFnvOffset, device), inode), fingerprint);
  return h == 0 ? 1 : h;
}

}  // namespace kiv::processor
