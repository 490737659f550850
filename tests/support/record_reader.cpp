#include "record_reader.h"

namespace kiv::testing {

std::vector<data::Request> DecodeAll(const data::RecordBatch& batch) {
  std::vector<data::Request> out;
  for (std::size_t i = 0; i < batch.Count(); ++i) out.push_back(batch.Records().Decode(i));
  return out;
}

data::EncodedRecords EncodeAll(std::span<const data::Request> records) {
  data::EncodedRecords out;
  for (const data::Request& r : records) out.Append(r);
  return out;
}

data::RecordBatch BatchOf(std::span<const data::Request> records) {
  static const auto pool = data::RecordBatchPool::Make();
  data::RecordBatch batch = pool->Take();
  for (const data::Request& r : records) batch.Records().Append(r);
  return batch;
}

std::optional<data::Request> RecordReader::next() {
  if (at_ >= batch_.Count()) return std::nullopt;
  return batch_.Records().Decode(at_++);
}

std::optional<data::Request> RecordReader::Receive(const std::stop_token& stop) {
  while (at_ >= batch_.Count()) {
    auto batch = queue_.Receive(stop);
    if (!batch) return std::nullopt;
    batch_ = std::move(*batch);
    at_ = 0;
  }
  return next();
}

std::optional<data::Request> RecordReader::TryReceive() {
  while (at_ >= batch_.Count()) {
    auto batch = queue_.TryReceive();
    if (!batch) return std::nullopt;
    batch_ = std::move(*batch);
    at_ = 0;
  }
  return next();
}

}  // namespace kiv::testing
