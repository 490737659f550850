/*
 * Chains the descriptor, an optional gzip decompressor and a line reader, each drawing on the one
 * before. Open builds the chain and returns it only when complete, so Next can rely on the line
 * reader being there.
 */
#include "processor/replay/stored_log.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "base/gzip_source.h"
#include "base/sys_error.h"

namespace kiv::processor {

StoredLog::StoredLog(std::string path, base::UniqueFd fd)
    : path_(std::move(path)), fd_(std::move(fd)), file_(fd_.get()) {}

std::expected<std::unique_ptr<StoredLog>, base::Error> StoredLog::Open(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathError("open", path, errno));
  std::unique_ptr<StoredLog> log(new StoredLog(path, std::move(fd)));
  // Points into the heap object, so the address stays good when the owning pointer is returned.
  base::ByteSource* source = &log->file_;
  if (path.ends_with(".gz")) {
    auto gzip = base::GzipSource::Open(log->file_);
    if (!gzip) return base::Fail(fmt::format("read {}: {}", path, gzip.error().text));
    log->gzip_ = std::move(*gzip);
    source = log->gzip_.get();
  }
  // One less than kMaxLine, which also counts the line feed: 65,535 bytes of text plus the feed.
  log->reader_.emplace(
      *source,
      base::LineReader::Options{.maxLine = kMaxLine - 1, .dropCR = true, .lastLineAtEnd = true});
  return log;
}

std::expected<std::optional<std::string_view>, base::Error> StoredLog::Next() {
  std::string_view line;
  switch (reader_->Next(line)) {
    case base::LineReader::Result::kLine:
      ++lineNumber_;
      return line;
    case base::LineReader::Result::kEnd:
      return std::nullopt;
    case base::LineReader::Result::kTooLong:
      return base::Fail(fmt::format("read {}: line {} is longer than {} bytes", path_,
                                    lineNumber_ + 1, kMaxLine));
    case base::LineReader::Result::kError:
      break;
  }
  return base::Fail(fmt::format("read {}: {}", path_, reader_->Failure().text));
}

}  // namespace kiv::processor
