#pragma once
// StoredLog: a stored log file read line by line from its start, for the replays. A file
// whose name ends in ".gz" is read through a gzip decompressor (members one after another
// read as one stream); the name alone decides. Lines end at a line feed; a carriage return
// before it is dropped, and a last line without line feed counts. A line may hold at most
// 65,536 bytes with its line feed: a longer one ends the reading with an error, as a failed
// read or damaged compressed data does; the lines before it have been returned.
//
// The object owns the open file and closes it when destroyed. Lines are views into its
// buffer, valid until the next call of Next.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "base/error.h"
#include "base/line_reader.h"
#include "base/unique_fd.h"

namespace kiv::processor {

class StoredLog {
 public:
  // The longest line, counted with its line feed.
  static constexpr std::size_t kMaxLine = 65536;

  // Opens path: "open <path>: <reason>" when that fails; for a ".gz" name
  // "read <path>: gzip: invalid header" when the file does not start like gzip data.
  static std::expected<std::unique_ptr<StoredLog>, base::Error> Open(const std::string& path);

  StoredLog(const StoredLog&) = delete;
  StoredLog& operator=(const StoredLog&) = delete;

  // The next line, or nullopt at the end of the data, or the failure that ends the reading:
  //   "read <path>: <reason>"                         (system or decompression failure)
  //   "read <path>: line <n> is longer than 65536 bytes"
  // After a failure every call returns it again.
  std::expected<std::optional<std::string_view>, base::Error> Next();

  const std::string& Path() const { return path_; }

 private:
  StoredLog(std::string path, base::UniqueFd fd);

  // Members go in reverse order: the readers before the descriptor they read.
  std::string path_;
  base::UniqueFd fd_;
  base::FdSource file_;
  std::unique_ptr<base::ByteSource> gzip_;
  std::optional<base::LineReader> reader_;
  std::int64_t lineNumber_ = 0;
};

}  // namespace kiv::processor
