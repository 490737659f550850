#include "base/csv_reader.h"

#include <fmt/format.h>

#include <cassert>
#include <cstring>
#include <utility>

namespace kiv::base {
namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
constexpr std::string_view kErrBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kErrQuote = "extraneous or missing \" in quoted-field";

// 1 if the line still carries its line feed, else 0.
std::size_t lengthNL(std::string_view line) { return !line.empty() && line.back() == '\n' ? 1 : 0; }

}  // namespace

CsvReader::CsvReader(Source source, char separator)
    : source_(std::move(source)), separator_(separator), buf_(kBlockSize) {
  assert(separator != '"' && separator != '\r' && separator != '\n');
}

CsvReader::CsvReader(std::istream& in, char separator)
    : CsvReader(
          [&in](char* buf, std::size_t size) -> std::expected<std::size_t, Error> {
            in.read(buf, static_cast<std::streamsize>(size));
            if (in.bad()) return Fail("read error");
            return static_cast<std::size_t>(in.gcount());
          },
          separator) {}

bool CsvReader::fill() {
  if (eof_) return false;
  // Only a full buffer is compacted, and only a line longer than the buffer grows it, so a
  // source that returns little at a time costs no repeated copying.
  if (end_ == buf_.size()) {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else {
      buf_.resize(buf_.size() * 2);
    }
  }
  auto n = source_(buf_.data() + end_, buf_.size() - end_);
  if (!n) {
    sourceStatus_ = std::unexpected(std::move(n.error()));
    eof_ = true;
    return false;
  }
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

bool CsvReader::readLine(std::string_view& line) {
  // Every call counts a line, the one that meets the end of input too, as the line numbers
  // of error texts expect.
  ++numLine_;
  std::size_t scanned = 0;  // bytes after begin_ known to hold no line feed
  std::size_t length;
  bool atEnd = false;
  for (;;) {
    const char* data = buf_.data() + begin_;
    if (const void* nl = std::memchr(data + scanned, '\n', end_ - begin_ - scanned)) {
      length = static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1;
      break;
    }
    scanned = end_ - begin_;
    if (!fill()) {
      length = end_ - begin_;
      if (length == 0) {
        line = {};
        return false;
      }
      atEnd = true;
      break;
    }
  }
  char* data = buf_.data() + begin_;
  begin_ += length;
  if (atEnd) {
    // A carriage return just before the end of input is dropped.
    if (data[length - 1] == '\r') --length;
  } else if (length >= 2 && data[length - 2] == '\r') {
    data[length - 2] = '\n';
    --length;
  }
  line = std::string_view(data, length);
  return true;
}

Error CsvReader::parseError(int line, std::size_t column, std::string_view what) const {
  if (line != recordLine_) {
    return Error(fmt::format("record on line {}; parse error on line {}, column {}: {}",
                             recordLine_, line, column, what));
  }
  return Error(fmt::format("parse error on line {}, column {}: {}", line, column, what));
}

std::expected<bool, Error> CsvReader::Read(std::vector<std::string>& fields) {
  fields.clear();
  std::string_view line;
  do {
    if (!readLine(line)) {
      if (!sourceStatus_) return std::unexpected(std::exchange(sourceStatus_, {}).error());
      return false;
    }
  } while (line.size() == lengthNL(line));  // empty line

  recordLine_ = numLine_;
  // Most lines hold no quote at all: one look at the whole line spares each field its own.
  const bool anyQuote = line.find('"') != std::string_view::npos;
  int lineNo = numLine_;
  std::size_t col = 1;
  std::expected<void, Error> status;
  for (bool more = true; more && status;) {
    if (line.empty() || line.front() != '"') {
      const std::size_t sep = line.find(separator_);
      const std::string_view field = sep != std::string_view::npos
                                         ? line.substr(0, sep)
                                         : line.substr(0, line.size() - lengthNL(line));
      if (const std::size_t quote = anyQuote ? field.find('"') : std::string_view::npos;
          quote != std::string_view::npos) {
        status = std::unexpected(parseError(lineNo, col + quote, kErrBareQuote));
        break;
      }
      fields.emplace_back(field);
      if (sep == std::string_view::npos) break;
      line.remove_prefix(sep + 1);
      col += sep + 1;
      continue;
    }

    // Quoted field: runs to the closing quote, across lines if need be.
    line.remove_prefix(1);
    col += 1;
    std::string field;
    for (;;) {
      if (const std::size_t quote = line.find('"'); quote != std::string_view::npos) {
        field.append(line.substr(0, quote));
        line.remove_prefix(quote + 1);
        col += quote + 1;
        if (!line.empty() && line.front() == '"') {  // "" stands for one quote
          field += '"';
          line.remove_prefix(1);
          col += 1;
        } else if (!line.empty() && line.front() == separator_) {
          line.remove_prefix(1);
          col += 1;
          fields.push_back(std::move(field));
          break;
        } else if (line.size() == lengthNL(line)) {  // end of the record
          fields.push_back(std::move(field));
          more = false;
          break;
        } else {
          status = std::unexpected(parseError(lineNo, col - 1, kErrQuote));
          break;
        }
      } else if (!line.empty()) {
        field.append(line);
        col += line.size();
        readLine(line);
        if (!line.empty()) {
          ++lineNo;
          col = 1;
        }
      } else {  // input ended inside the quotes
        status = std::unexpected(parseError(lineNo, col, kErrQuote));
        break;
      }
    }
  }

  if (status) {
    if (fieldsPerRecord_ == 0) {
      fieldsPerRecord_ = fields.size();
    } else if (fields.size() != fieldsPerRecord_) {
      status = std::unexpected(
          Error(fmt::format("record on line {}: wrong number of fields", recordLine_)));
    }
  }
  if (!status) {
    fields.clear();
    return std::unexpected(std::move(status.error()));
  }
  return true;
}

}  // namespace kiv::base
