#pragma once
// Where the records of a followed file say they came from (data::Request::Position), read back
// from the file itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "data/request.h"
#include "identity_of.h"
#include "temp_dir.h"

namespace kiv::testing {

// The line of the file at path that ends just before each record's position (its line feed is
// the byte before the offset), or "<no line end>"; every record must carry the file's number.
inline std::vector<std::string> RecordLines(const std::vector<data::Request>& records,
                                            const std::string& path) {
  const std::uint64_t number = IdentityOf(path).Number();
  const std::string content = ReadFile(path);
  std::vector<std::string> lines;
  for (const auto& r : records) {
    EXPECT_EQ(r.Position.file, number) << r.Url;
    const std::size_t end = r.Position.offset;
    if (end == 0 || end > content.size() || content[end - 1] != '\n') {
      lines.push_back("<no line end>");
      continue;
    }
    const std::size_t lf = end >= 2 ? content.rfind('\n', end - 2) : std::string::npos;
    const std::size_t start = lf == std::string::npos ? 0 : lf + 1;
    lines.push_back(content.substr(start, end - 1 - start));
  }
  return lines;
}

}  // namespace kiv::testing
