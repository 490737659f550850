#pragma once
// PollWatch: the ChangeWatch that looks at the file's status every 250 ms. Absent, or another
// file under the name (other device or inode): deleted. Smaller than at the last look, or than
// what has been read: truncated. Larger, or the same size with a new modification time: grown.

#include "processor/follow/change_watch.h"

namespace kiv::processor {

class PollWatch : public ChangeWatch {
 public:
  PollWatch(std::string path, base::UniqueFd wake)
      : ChangeWatch(std::move(path), std::move(wake)) {}

  bool WaitForFile() override;
  Change Watch(int fd) override;
  Change Wait(off_t offset, std::chrono::milliseconds timeout) override;

 private:
  Identity id_;
  off_t lastSize_ = 0;
  struct timespec lastMtime_ {};
};

}  // namespace kiv::processor
