/*
 * Reads a log file line by line, through a gzip decompressor when its name ends in ".gz". Open
 * chains descriptor, file source, optional GzipSource and LineReader; Next passes on the lines and
 * turns failures into messages with the path.
 */
#include "base/stored_log.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "base/gzip_source.h"
#include "base/sys_error.h"

namespace kiv::base {

StoredLog::StoredLog(std::string path, UniqueFd fd)
    : path_(std::move(path)), fd_(std::move(fd)), file_(fd_.get()) {}

std::expected<std::unique_ptr<StoredLog>, Error> StoredLog::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  // Allocated before the chain is built: the gzip source and the reader keep the addresses of
  // members, which must not move.
  std::unique_ptr<StoredLog> log(new StoredLog(path, std::move(fd)));
  ByteSource* source = &log->file_;
  if (path.ends_with(".gz")) {
    auto gzip = GzipSource::Open(log->file_);
    if (!gzip) return Fail(fmt::format("read {}: {}", path, gzip.error().text));
    log->gzip_ = std::move(*gzip);
    source = log->gzip_.get();
  }
  log->reader_.emplace(
      *source, LineReader::Options{.maxLine = kMaxLine - 1, .dropCR = true, .lastLineAtEnd = true});
  return log;
}

std::expected<std::optional<std::string_view>, Error> StoredLog::Next() {
  std::string_view line;
  switch (reader_->Next(line)) {
    case LineReader::Result::kLine:
      ++lineNumber_;
      return line;
    case LineReader::Result::kEnd:
      return std::nullopt;
    case LineReader::Result::kTooLong:
      // lineNumber_ counts returned lines, so the failing one is the next.
      return Fail(fmt::format("read {}: line {} is longer than {} bytes", path_, lineNumber_ + 1,
                              kMaxLine));
    case LineReader::Result::kError:
      break;
  }
  return Fail(fmt::format("read {}: {}", path_, reader_->Failure().text));
}

}  // namespace kiv::base
