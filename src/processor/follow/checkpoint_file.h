#pragma once
// The state file of state-dir: a checkpoint per followed file, so that a restart resumes where
// the last run had published up to. A text file that an operator can read:
//
//   kiv checkpoints 1
//   <device> <inode> <fingerprint, 16 hex digits> <offset> <length>:<pattern> <length>:<name>
//
// one line per file. Pattern and name are taken as they are, whatever bytes they hold, after
// their length. The file is replaced whole (temporary file, fsync, rename), so a crash leaves
// either the old or the new one.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "processor/follow/file_identity.h"

namespace kiv::processor {

struct Checkpoint {
  FileIdentity file;
  std::string pattern;  // the file-name pattern it was followed for
  std::string name;     // the name it was last followed under
  // Every line before it has been published, or was there before following began.
  std::uint64_t offset = 0;

  bool operator==(const Checkpoint&) const = default;
};

// The state file in the folder of state-dir.
std::string CheckpointFilePath(std::string_view stateDir);

// The checkpoints of the file at path; none when there is no such file. The error "state file
// <path> ignored: <fault>" when it cannot be read or does not hold checkpoints.
std::expected<std::vector<Checkpoint>, base::Error> ReadCheckpoints(const std::string& path);

// Replaces the file at path with checkpoints: written to <path>.tmp, flushed to the disk and
// renamed over path. The error "state file <path> not written: <fault>".
base::Status WriteCheckpoints(const std::string& path, const std::vector<Checkpoint>& checkpoints);

}  // namespace kiv::processor
