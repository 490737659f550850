#include "data/encoded_records.h"

namespace kiv::data {

void EncodedRecords::Append(const Request& record) {
  const std::size_t at = bytes_.size();
  // MarshalTo may write a few bytes past the encoding: the room is made for its bound, then
  // cut back to what it wrote. The vector's growth keeps this at one allocation per doubling.
  bytes_.resize(at + record.MarshalBound());
  bytes_.resize(at + record.MarshalTo(bytes_.data() + at));
  ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  positions_.push_back(record.Position);
}

Request EncodedRecords::Decode(std::size_t i) const {
  Request r;
  (void)r.Unmarshal(Message(i));
  r.Position = positions_[i];
  return r;
}

void EncodedRecords::Clear() {
  bytes_.clear();
  ends_.clear();
  positions_.clear();
}

void EncodedRecords::Trim(std::size_t keep) {
  if (bytes_.capacity() <= keep) return;
  Clear();
  bytes_.shrink_to_fit();
  bytes_.reserve(keep);
}

}  // namespace kiv::data
