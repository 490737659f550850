/*
 * Turns checkpoints into text and back, and moves that text to and from the disk. Reading runs
 * from readAll to parse, which passes one cursor over the text to parseCheckpoint for each record;
 * writing runs from format through writeAll into a temporary file that then takes the target's
 * name. The record layout is spelled out twice, in format and in parseCheckpoint, so both must
 * change together. No state is kept between calls, and one malformed record fails the whole read
 * instead of yielding a partial list.
 */
#include "processor/follow/checkpoint_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "base/sys_error.h"
#include "base/unique_fd.h"

namespace kiv::processor {
namespace {

constexpr std::string_view kHeader = "kiv checkpoints 1\n";

// Reads the checkpoints' text from the front, taking one field after the other.
class Fields {
 public:
  explicit Fields(std::string_view text) : rest_(text) {}

  bool done() const { return rest_.empty(); }

  // Accepts digits only, with no leading blank or plus sign; a value too large for 64 bits fails
  // instead of wrapping.
  bool number(std::uint64_t& v, int base = 10) {
    const auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), v, base);
    if (ec != std::errc() || end == rest_.data()) return false;
    rest_.remove_prefix(static_cast<std::size_t>(end - rest_.data()));
    return true;
  }

  bool literal(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // <length>:<bytes>
  bool counted(std::string& out) {
    // The length decides where the field ends, so blanks, colons and newlines inside it are plain
    // data: "5:a b c" yields "a b c". The bound is checked after the colon is consumed, against
    // the bytes really left, so a truncated file fails here.
    std::uint64_t n = 0;
    if (!number(n) || !literal(':') || n > rest_.size()) return false;
    out.assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view rest_;
};

// The && chain stops at the first mismatch and leaves c half filled, which is harmless because
// parse then drops the whole list.
bool parseCheckpoint(Fields& f, Checkpoint& c) {
  return f.number(c.file.device) && f.literal(' ') && f.number(c.file.inode) && f.literal(' ') &&
         f.number(c.file.fingerprint, 16) && f.literal(' ') && f.number(c.offset) &&
         f.literal(' ') && f.counted(c.pattern) && f.literal(' ') && f.counted(c.name) &&
         f.literal('\n');
}

std::expected<std::vector<Checkpoint>, std::string> parse(std::string_view text) {
  // An empty file fails here, while the header alone is a valid list of no checkpoints.
  if (!text.starts_with(kHeader)) return std::unexpected("line 1: not a checkpoint file of kiv");
  Fields fields(text.substr(kHeader.size()));
  std::vector<Checkpoint> checkpoints;
  while (!fields.done()) {
    Checkpoint& c = checkpoints.emplace_back();
    if (!parseCheckpoint(fields, c)) {
      return std::unexpected(
          fmt::format("checkpoint {}: not \"device inode fingerprint offset pattern name\"",
                      checkpoints.size()));
    }
  }
  return checkpoints;
}

std::string format(const std::vector<Checkpoint>& checkpoints) {
  std::string text(kHeader);
  for (const auto& c : checkpoints) {
    fmt::format_to(std::back_inserter(text), "{} {} {:016x} {} {}:{} {}:{}\n", c.file.device,
                   c.file.inode, c.file.fingerprint, c.offset, c.pattern.size(), c.pattern,
                   c.name.size(), c.name);
  }
  return text;
}

// The whole file; the fault when it cannot be read. ENOENT is told by errno alone.
std::expected<std::string, int> readAll(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write may take only part of the text; the loop goes on with the remainder.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string CheckpointFilePath(std::string_view stateDir) {
  return (std::filesystem::path(stateDir) / "checkpoints").string();
}

std::expected<std::vector<Checkpoint>, base::Error> ReadCheckpoints(const std::string& path) {
  const auto ignored = [&](std::string_view fault) {
    return base::Fail(fmt::format("state file {} ignored: {}", path, fault));
  };
  auto text = readAll(path);
  if (!text) {
    // No file is a normal start with nothing to resume, not an error.
    if (text.error() == ENOENT) return std::vector<Checkpoint>();
    return ignored(base::PathError("read", path, text.error()));
  }
  auto checkpoints = parse(*text);
  if (!checkpoints) return ignored(checkpoints.error());
  return std::move(*checkpoints);
}

base::Status WriteCheckpoints(const std::string& path, const std::vector<Checkpoint>& checkpoints) {
  const std::string temporary = path + ".tmp";
  const auto failed = [&](std::string_view op, const std::string& on) {
    return base::Fail(
        fmt::format("state file {} not written: {}", path, base::PathError(op, on, errno)));
  };
  {
    // O_TRUNC discards whatever an interrupted earlier write left under the temporary name.
    base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return failed("open", temporary);
    if (!writeAll(fd.get(), format(checkpoints))) return failed("write", temporary);
    // On the disk before the name leads to it: a crash cannot leave an empty file behind.
    if (::fsync(fd.get()) != 0) return failed("fsync", temporary);
  }
  // Both names are in the same folder, so the rename swaps the file in one step.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed("rename", temporary);
  // The rename itself survives a crash once the folder is on the disk.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // A path without a slash has an empty parent, which means the current folder.
  base::UniqueFd dir(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return failed("fsync", folder);
  return {};
}

}  // namespace kiv::processor
