#pragma once
// EncodedRecords: records as they cross threads and reach the client: each record's protobuf
// encoding (Request::MarshalTo) one after another in one buffer, with where each ends and the
// position in its file that each record carries (FilePosition, not part of the encoding).
// Clear keeps the buffers, so a batch used again allocates nothing once it has held as much as
// it gets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/request.h"

namespace kiv::data {

class EncodedRecords {
 public:
  // Encodes record at the end of the buffer.
  void Append(const Request& record);
  // Whether record's encoding goes in without taking the buffer past limit bytes (a record
  // always goes into an empty one).
  bool Fits(const Request& record, std::size_t limit) const {
    return ends_.empty() || bytes_.size() + record.MarshalBound() <= limit;
  }

  std::size_t Count() const { return ends_.size(); }
  bool Empty() const { return ends_.empty(); }
  // The bytes of all encodings.
  std::size_t Bytes() const { return bytes_.size(); }
  // The encoding of record i.
  std::span<const std::uint8_t> Message(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + begin, ends_[i] - begin};
  }
  const FilePosition& Position(std::size_t i) const { return positions_[i]; }
  std::span<const FilePosition> Positions() const { return positions_; }
  // The record i decoded again, with its position.
  Request Decode(std::size_t i) const;

  // Forgets every record; the buffers keep their room.
  void Clear();
  // Gives back the room beyond keep bytes, so that one huge record does not leave a buffer of
  // its size behind in a batch that is kept for reuse.
  void Trim(std::size_t keep);

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint32_t> ends_;  // offset just past each record's encoding
  std::vector<FilePosition> positions_;
};

}  // namespace kiv::data
