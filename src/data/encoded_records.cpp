#include "data/encoded_records.h"

#include <algorithm>
#include <cstring>

namespace kiv::data {

void EncodedRecords::reserve(std::size_t n) {
  if (size_ + n <= capacity_) return;
  const std::size_t capacity = std::max(size_ + n, 2 * capacity_);
  // new[] of bytes leaves them as they are: nothing is zeroed that an encoding overwrites.
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[capacity]);
  if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
  bytes_ = std::move(bytes);
  capacity_ = capacity;
}

void EncodedRecords::Append(const Request& record, std::size_t bound) {
  // MarshalTo may write a few bytes past the encoding, within its bound.
  reserve(bound);
  size_ += record.MarshalTo(bytes_.get() + size_);
  ends_.push_back(static_cast<std::uint32_t>(size_));
  positions_.push_back(record.Position);
}

Request EncodedRecords::Decode(std::size_t i) const {
  Request r;
  (void)r.Unmarshal(Message(i));
  r.Position = positions_[i];
  return r;
}

void EncodedRecords::Clear() {
  size_ = 0;
  ends_.clear();
  positions_.clear();
}

void EncodedRecords::Trim(std::size_t keep) {
  Clear();
  if (capacity_ <= keep) return;
  bytes_.reset();
  capacity_ = 0;
}

}  // namespace kiv::data
