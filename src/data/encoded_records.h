#pragma once
// EncodedRecords: records as they cross threads and reach the client: each record's protobuf
// encoding (Request::MarshalTo) one after another in one buffer, with where each ends and the
// position in its file that each record carries (FilePosition, not part of the encoding).
// Clear keeps the buffers, so a batch used again allocates nothing once it has held as much as
// it gets. The bytes' buffer grows without being zeroed: every byte in it is written by an
// encoding before it is read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "data/request.h"

namespace kiv::data {

class EncodedRecords {
 public:
  // Encodes record at the end of the buffer; bound: its MarshalBound().
  void Append(const Request& record, std::size_t bound);
  void Append(const Request& record) { Append(record, record.MarshalBound()); }
  // Whether an encoding of at most bound bytes goes in without taking the buffer past limit
  // bytes (a record always goes into an empty one).
  bool Fits(std::size_t bound, std::size_t limit) const {
    return ends_.empty() || size_ + bound <= limit;
  }

  std::size_t Count() const { return ends_.size(); }
  bool Empty() const { return ends_.empty(); }
  // The bytes of all encodings.
  std::size_t Bytes() const { return size_; }
  // The encoding of record i.
  std::span<const std::uint8_t> Message(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.get() + begin, ends_[i] - begin};
  }
  const FilePosition& Position(std::size_t i) const { return positions_[i]; }
  std::span<const FilePosition> Positions() const { return positions_; }
  // The record i decoded again, with its position.
  Request Decode(std::size_t i) const;

  // Forgets every record; the buffers keep their room.
  void Clear();
  // As Clear, and gives back the bytes' buffer when it holds more than keep bytes, so that one
  // huge record does not leave a buffer of its size behind in a batch that is kept for reuse.
  void Trim(std::size_t keep);

 private:
  // Makes room for n more bytes.
  void reserve(std::size_t n);

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::vector<std::uint32_t> ends_;  // offset just past each record's encoding
  std::vector<FilePosition> positions_;
};

}  // namespace kiv::data
