#pragma once
// RecordReader: takes the records of a RecordQueue one at a time, decoded again (with the
// position each carries), as a test wants to look at them; the rest of a batch waits here for
// the next call. DecodeAll turns a batch into its records.

#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "data/record_batch.h"
#include "data/request.h"
#include "processor/record_queue.h"

namespace kiv::testing {

std::vector<data::Request> DecodeAll(const data::RecordBatch& batch);
// The records encoded, as the publisher takes them.
data::EncodedRecords EncodeAll(std::span<const data::Request> records);
// A batch of records, encoded, as a source would send it.
data::RecordBatch BatchOf(std::span<const data::Request> records);

class RecordReader {
 public:
  explicit RecordReader(processor::RecordQueue& queue) : queue_(queue) {}

  // The next record; waits for one; std::nullopt once the queue is closed and drained, or on
  // stop.
  std::optional<data::Request> Receive(const std::stop_token& stop = {});
  // The next record only if one is there right now.
  std::optional<data::Request> TryReceive();

 private:
  // The next record of the batch in hand, or of the batches fetch takes, until it takes none.
  template <typename Fetch>
  std::optional<data::Request> next(Fetch fetch) {
    while (at_ >= batch_.Count()) {
      auto batch = fetch();
      if (!batch) return std::nullopt;
      batch_ = std::move(*batch);
      at_ = 0;
    }
    return batch_.Records().Decode(at_++);
  }

  processor::RecordQueue& queue_;
  data::RecordBatch batch_;
  std::size_t at_ = 0;  // the next record of batch_
};

}  // namespace kiv::testing
