// libFuzzer target for shell-style file-name patterns: matching a name, and expanding a
// pattern over a small directory tree made once in a temporary folder (patterns are kept
// inside it: no "..", no leading "/").
//
// A malformed pattern is refused whatever the name, by matching and by expansion alike; a
// pattern without special characters matches exactly itself; expansion stays in the folder.
//
// Input: the pattern, a line feed, the name.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/glob.h"
#include "fuzz/fuzz_check.h"

namespace {

using kiv::fuzz::Escaped;
using kiv::fuzz::Require;

// A temporary folder holding a few logs, a hidden file and a sub-folder; removed at exit.
char treeDir[] = "/tmp/kiv-glob-fuzz.XXXXXX";

void removeTree() { std::filesystem::remove_all(treeDir); }

const std::string& tree() {
  static const std::string root = [] {
    Require(::mkdtemp(treeDir) != nullptr, "a temporary folder can be made");
    const std::filesystem::path p(treeDir);
    std::filesystem::create_directories(p / "sub" / "deep");
    for (const char* name : {"access.log", "access.log.1", ".hidden", "a[b].log", "sub/x.log",
                             "sub/deep/y.log", "caf\xc3\xa9.log", "\xff.log"}) {
      std::ofstream(p / name) << "x\n";
    }
    std::atexit(removeTree);
    return std::string(treeDir);
  }();
  return root;
}

bool special(std::string_view pattern) {
  return pattern.find_first_of("*?[\\") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::string_view pattern = kiv::fuzz::TakeLine(input);
  const std::string_view name = kiv::fuzz::TakeLine(input);

  const auto match = kiv::base::GlobMatch(pattern, name);
  const auto plain = kiv::base::GlobMatch(pattern, "");
  Require(match.has_value() == plain.has_value(), "a malformed pattern is refused for any name",
          Escaped(pattern));
  if (!special(pattern)) {
    Require(match.has_value() && *match == (pattern == name),
            "a pattern without special characters matches itself only", Escaped(pattern));
  }

  if (pattern.find("..") != std::string_view::npos || pattern.starts_with('/')) return 0;
  const std::string full = tree() + "/" + std::string(pattern);
  const auto found = kiv::base::Glob(full);
  // A "/" inside a class splits it for the expansion, which then refuses its halves.
  if (pattern.find('/') == std::string_view::npos) {
    Require(found.has_value() == match.has_value(), "expansion refuses what matching refuses",
            Escaped(pattern));
  }
  if (!found) {
    Require(found.error().Text() == kiv::base::kBadPatternText, "the refusal names the fault");
    return 0;
  }
  for (const std::string& path : *found) {
    Require(path.starts_with(tree()), "expansion stays in the folder", Escaped(path));
  }
  return 0;
}
