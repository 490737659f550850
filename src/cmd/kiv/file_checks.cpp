/*
 * Tests files by opening them and turns each failure into a finding. CheckFollowedFiles expands
 * its patterns and hands every match to CheckReadableFile, so a followed file and a single one are
 * judged alike. A problem with one pattern does not end the loop, so one call can report several.
 */
#include "file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/glob.h"
#include "base/split_list.h"
#include "base/sys_error.h"

namespace kiv::cmd {
namespace {

// Why path cannot be read as a file; empty when it can.
std::string unreadable(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::PathError("open", path, errno);
  struct stat st {};
  // Opening a directory with O_RDONLY succeeds, so a directory has to be told apart here; it is
  // reported with EISDIR, the error a read of it would give.
  const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  if (directory) return base::PathError("read", path, EISDIR);
  return "";
}

}  // namespace

void CheckReadableFile(std::string_view option, const std::string& path, CheckReport& report) {
  if (const std::string why = unreadable(path); !why.empty()) {
    report.Error(std::string(option) + ": " + why);
  }
}

void CheckFollowedFiles(std::string_view option, std::string_view patterns, CheckReport& report) {
  for (const std::string& pattern : base::SplitList(patterns)) {
    if (pattern.empty()) continue;
    auto names = base::Glob(pattern);
    if (!names) {
      report.Error(std::string(option) + ": pattern " + base::Quote(pattern) + ": " +
                   names.error().Text());
      continue;
    }
    if (names->empty()) {
      report.Warning(std::string(option) + ": " + base::Quote(pattern) +
                     " matches no file now; it is followed once it appears");
      continue;
    }
    for (const std::string& name : *names) CheckReadableFile(option, name, report);
  }
}

}  // namespace kiv::cmd
