#pragma once
// FileIdentity: what makes a followed file the same file across renames and restarts: its
// device and inode number, and a fingerprint of its first line (at most kFingerprintBytes of
// it). An inode number is handed out again once a file is removed; the new file's first line
// (a logged time, an address) tells it from the old one.
//
// Number() stands for the identity in every record of the file (data::FilePosition) and in the
// publisher's message ids, so it is computed the same way in every run: a fixed hash, never
// std::hash, and never 0 (the number of no file).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::processor {

struct FileIdentity {
  // The most of the first line that the fingerprint covers.
  static constexpr std::size_t kFingerprintBytes = 1024;

  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t fingerprint = 0;

  // The identity of the file open as fd, read without moving its offset; nullopt when its
  // status cannot be read or it has no first line yet (fewer than kFingerprintBytes and no
  // line feed), so that the fingerprint would still change.
  static std::optional<FileIdentity> Of(int fd);

  // The fingerprint of a file that begins with head: of its first line with the line feed, or
  // of head's first kFingerprintBytes when the line is longer; nullopt while it could still
  // change (head is shorter and has no line feed).
  static std::optional<std::uint64_t> Fingerprint(std::string_view head);

  std::uint64_t Number() const;

  bool operator==(const FileIdentity&) const = default;
};

}  // namespace kiv::processor
