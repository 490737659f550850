#pragma once
// ResumePlan: where following one pattern resumes after a restart, from the checkpoints the
// last run left for it and the file that discovery chose now. Looks at the files (their names,
// the folder of each checkpointed name, the first line of each candidate) and nothing else.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "processor/follow/checkpoint_file.h"

namespace kiv::processor {

struct ResumePlan {
  // Where the chosen file is read from: its checkpoint's offset, or 0 when it is none of the
  // checkpointed files (it came while kiv was down: under a checkpointed name, or under a new
  // one, as date-named logs do); nullopt when the pattern has no checkpoint.
  std::optional<std::uint64_t> chosenAt;
  // Checkpointed files that are not the chosen one, under the name they have now (rotated while
  // kiv was down: another name in the same folder): to be read from their offset to their end.
  std::vector<Checkpoint> rest;
  // Checkpoints whose file is nowhere to be found.
  std::vector<Checkpoint> gone;
};

// checkpoints: those of one pattern; chosen: the file discovery chose for it (empty for none).
// A file counts as the checkpointed one when device, inode and fingerprint all match.
ResumePlan PlanResume(const std::vector<Checkpoint>& checkpoints, const std::string& chosen);

}  // namespace kiv::processor
