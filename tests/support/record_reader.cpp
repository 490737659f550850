/*
 * Converts between plain Requests and their encoded form, and reads a queue record by record. Both
 * receive methods go through next and differ only in the call that fetches a further batch.
 */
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
  // Made on the first call and kept until the program ends, so all calls draw on one pool.
  static const auto pool = data::RecordBatchPool::Make();
  data::RecordBatch batch = pool->Take();
  for (const data::Request& r : records) batch.Records().Append(r);
  return batch;
}

std::optional<data::Request> RecordReader::Receive(const std::stop_token& stop) {
  return next([&] { return queue_.Receive(stop); });
}

std::optional<data::Request> RecordReader::TryReceive() {
  return next([&] { return queue_.TryReceive(); });
}

}  // namespace kiv::testing
