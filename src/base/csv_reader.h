#pragma once
// CsvReader: reads RFC 4180 records, one at a time, from a byte source, with a configurable
// one-byte field separator. The rules are those of the common strict CSV readers:
//   - fields are split at every separator; leading blanks are kept;
//   - a field that starts with a double quote runs to the matching quote; inside it "" is one
//     quote, and separators and line breaks belong to the field;
//   - a quote inside a field that does not start with one ("bare" quote) is an error, as is a
//     quoted field not followed by a separator or the end of the line;
//   - lines end in LF or CRLF (CRLF reads as LF); empty lines are skipped; no comments, no
//     header;
//   - the first record read without error fixes the number of fields; a later record with
//     another number is an error.
// A rejected record is skipped: the next Read goes on with the line after it. Error texts:
//   "record on line %d: wrong number of fields"
//   "parse error on line %d, column %d: %v"
//   "record on line %d; parse error on line %d, column %d: %v"  (record began on an earlier line)
// with %v "bare \" in non-quoted-field" or "extraneous or missing \" in quoted-field"; lines
// and byte columns count from 1.
//
// The reader owns a block buffer (64 KiB, grown for longer lines); the source is called to
// refill it and must outlive the reader. Not safe for use by several threads at once.

#include <cstddef>
#include <expected>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::base {

class CsvReader {
 public:
  // Fills buf with up to size bytes and returns how many it wrote; 0 means the end of input.
  using Source = std::function<std::expected<std::size_t, Error>(char* buf, std::size_t size)>;

  // separator must not be '"', '\r' or '\n'.
  explicit CsvReader(Source source, char separator = ',');
  // Reads from in, which must outlive the reader.
  explicit CsvReader(std::istream& in, char separator = ',');

  // Reads the next record into fields (replacing their contents). Returns true for a record,
  // false at the end of input, or the error that rejected the record at hand (fields are then
  // empty). A failing source ends the input after its error has been returned once.
  std::expected<bool, Error> Read(std::vector<std::string>& fields);

  // The line on which the last record returned or rejected by Read began.
  int RecordLine() const { return recordLine_; }

 private:
  // The next line with its line feed (CRLF turned into LF; a CR just before the end of input
  // dropped), valid until the next call. False at the end of input.
  bool readLine(std::string_view& line);
  // Makes room and reads one more block; false once the source has nothing more.
  bool fill();
  Error parseError(int line, std::size_t column, std::string_view what) const;

  // Where the reading of a record stands; defined beside the reading.
  struct Cursor;
  // What came after a field.
  enum class FieldEnd { kSeparator, kRecordEnd };
  // The next line that is not empty, as readLine gives it; false at the end of input.
  bool readRecordLine(std::string_view& line);
  // Splits the record that starts with line into fields.
  Status readFields(std::string_view line, std::vector<std::string>& fields);
  // The field at the cursor, which does not start with a quote; anyQuote: whether the line
  // holds one at all.
  std::expected<FieldEnd, Error> readBareField(Cursor& at, bool anyQuote,
                                               std::vector<std::string>& fields);
  // The field at the cursor, which starts with a quote, up to the closing quote on this line or
  // a later one.
  std::expected<FieldEnd, Error> readQuotedField(Cursor& at, std::vector<std::string>& fields);
  // Fixes the number of fields at the first good record; another number later is an error.
  Status checkFieldCount(std::size_t count);

  Source source_;
  char separator_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;  // start of unread data in buf_
  std::size_t end_ = 0;    // end of data in buf_
  bool eof_ = false;
  std::expected<void, Error> sourceStatus_;  // the source's error, until Read reports it
  int numLine_ = 0;                          // lines handed out by readLine
  int recordLine_ = 0;
  std::size_t fieldsPerRecord_ = 0;  // 0 until the first good record fixes it
};

}  // namespace kiv::base
