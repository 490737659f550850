#include "processor/follow/resume_plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "base/unique_fd.h"

namespace kiv::processor {
namespace {

// The identity of the regular file at path; nullopt when there is none (or it has no first
// line yet). Its status is looked at first, so that nothing that could block is opened.
std::optional<FileIdentity> identityAt(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return FileIdentity::Of(fd.get());
}

// Where the file of c is now: under its last name, or under another name in the same folder
// (a rotation renames within the folder); nullopt when it is gone.
std::optional<std::string> find(const Checkpoint& c) {
  if (identityAt(c.name) == c.file) return c.name;
  const std::filesystem::path folder = std::filesystem::path(c.name).parent_path();
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()),
                                                ::closedir);
  if (!dir) return std::nullopt;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_ino != c.file.inode) continue;
    const std::string name = (folder / entry->d_name).string();
    if (identityAt(name) == c.file) return name;
  }
  return std::nullopt;
}

}  // namespace

ResumePlan PlanResume(const std::vector<Checkpoint>& checkpoints, const std::string& chosen) {
  ResumePlan plan;
  const std::optional<FileIdentity> now = chosen.empty() ? std::nullopt : identityAt(chosen);
  for (const auto& c : checkpoints) {
    if (now == c.file) {
      plan.chosenAt = c.offset;
      continue;
    }
    if (auto name = find(c)) {
      plan.rest.push_back(c);
      plan.rest.back().name = std::move(*name);
    } else {
      plan.gone.push_back(c);
    }
  }
  // The pattern was followed before and the file chosen now is none of the checkpointed ones:
  // it came while kiv was down (it took a checkpointed file's name, or a server that names its
  // logs by date started a new one), so all of it is new.
  if (!plan.chosenAt && !checkpoints.empty() && !chosen.empty()) plan.chosenAt = 0;
  return plan;
}

}  // namespace kiv::processor
