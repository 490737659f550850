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

// The rest of the record's current line, the line's number, and the byte column at which the
// rest starts.
struct CsvReader::Cursor {
  std::string_view line;
  int lineNo;
  std::size_t col;
  std::size_t fields = 0;  // fields of the record read so far
};

namespace {

// The string for the record's next field: one the vector already has, whose room a field of
// the next record reuses, or a new one.
std::string& nextField(std::vector<std::string>& fields, std::size_t& used) {
  if (used == fields.size()) fields.emplace_back();
  return fields[used++];
}

}  // namespace

bool CsvReader::readRecordLine(std::string_view& line) {
  do {
    if (!readLine(line)) return false;
  } while (line.size() == lengthNL(line));  // empty line
  return true;
}

std::expected<CsvReader::FieldEnd, Error> CsvReader::readBareField(
    Cursor& at, bool anyQuote, std::vector<std::string>& fields) {
  const std::size_t sep = at.line.find(separator_);
  const std::string_view field = sep != std::string_view::npos
                                     ? at.line.substr(0, sep)
                                     : at.line.substr(0, at.line.size() - lengthNL(at.line));
  if (const std::size_t quote = anyQuote ? field.find('"') : std::string_view::npos;
      quote != std::string_view::npos) {
    return std::unexpected(parseError(at.lineNo, at.col + quote, kErrBareQuote));
  }
  nextField(fields, at.fields).assign(field);
  if (sep == std::string_view::npos) return FieldEnd::kRecordEnd;
  at.line.remove_prefix(sep + 1);
  at.col += sep + 1;
  return FieldEnd::kSeparator;
}

std::expected<CsvReader::FieldEnd, Error> CsvReader::readQuotedField(
    Cursor& at, std::vector<std::string>& fields) {
  at.line.remove_prefix(1);
  at.col += 1;
  std::string field;
  for (;;) {
    if (const std::size_t quote = at.line.find('"'); quote != std::string_view::npos) {
      field.append(at.line.substr(0, quote));
      at.line.remove_prefix(quote + 1);
      at.col += quote + 1;
      if (!at.line.empty() && at.line.front() == '"') {  // "" stands for one quote
        field += '"';
        at.line.remove_prefix(1);
        at.col += 1;
      } else if (!at.line.empty() && at.line.front() == separator_) {
        at.line.remove_prefix(1);
        at.col += 1;
        nextField(fields, at.fields) = std::move(field);
        return FieldEnd::kSeparator;
      } else if (at.line.size() == lengthNL(at.line)) {  // end of the record
        nextField(fields, at.fields) = std::move(field);
        return FieldEnd::kRecordEnd;
      } else {
        return std::unexpected(parseError(at.lineNo, at.col - 1, kErrQuote));
      }
    } else if (!at.line.empty()) {
      field.append(at.line);
      at.col += at.line.size();
      readLine(at.line);
      if (!at.line.empty()) {
        ++at.lineNo;
        at.col = 1;
      }
    } else {  // input ended inside the quotes
      return std::unexpected(parseError(at.lineNo, at.col, kErrQuote));
    }
  }
}

Status CsvReader::readFields(std::string_view line, std::vector<std::string>& fields) {
  // Most lines hold no quote at all: one look at the whole line spares each field its own.
  const bool anyQuote = line.find('"') != std::string_view::npos;
  Cursor at{line, numLine_, 1};
  for (;;) {
    const auto end = at.line.empty() || at.line.front() != '"' ? readBareField(at, anyQuote, fields)
                                                               : readQuotedField(at, fields);
    if (!end) return std::unexpected(end.error());
    if (*end == FieldEnd::kRecordEnd) {
      fields.resize(at.fields);
      return {};
    }
  }
}

Status CsvReader::checkFieldCount(std::size_t count) {
  if (fieldsPerRecord_ == 0) {
    fieldsPerRecord_ = count;
  } else if (count != fieldsPerRecord_) {
    return Fail(fmt::format("record on line {}: wrong number of fields", recordLine_));
  }
  return {};
}

std::expected<bool, Error> CsvReader::Read(std::vector<std::string>& fields) {
  // The fields' strings are overwritten, not made anew: a reader that passes the same vector
  // each time allocates nothing per record once its fields have had their longest values.
  std::string_view line;
  if (!readRecordLine(line)) {
    fields.clear();
    if (!sourceStatus_) return std::unexpected(std::exchange(sourceStatus_, {}).error());
    return false;
  }
  recordLine_ = numLine_;
  Status status = readFields(line, fields);
  if (status) status = checkFieldCount(fields.size());
  if (!status) {
    fields.clear();
    return std::unexpected(std::move(status.error()));
  }
  return true;
}

}  // namespace kiv::base
