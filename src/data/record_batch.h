#pragma once
// RecordBatch: what a source hands to the publisher: encoded records (EncodedRecords) in a
// buffer that comes from a RecordBatchPool and goes back to it once the batch is spent (the
// publisher handed its records to the client), so that in the steady state no batch is
// allocated. A batch holds up to kBatchBytes of encodings; a record that would take it past
// that starts a new batch (one record larger than that has a batch of its own).
//
// The pool is a free list shared by the senders of one application: taking and giving back a
// batch costs a lock, once per batch. It keeps at most kSpareBatches spare ones, and gives back
// the buffer of one that grew past twice kBatchBytes (a huge record) before keeping it. A batch
// holds its pool, so either may go first.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "data/encoded_records.h"

namespace kiv::data {

class RecordBatchPool;

class RecordBatch {
 public:
  static constexpr std::size_t kBatchBytes = 64 * 1024;

  // An empty batch of no pool, that holds no buffer.
  RecordBatch() = default;
  RecordBatch(RecordBatch&&) noexcept = default;
  RecordBatch& operator=(RecordBatch&& other) noexcept;
  RecordBatch(const RecordBatch&) = delete;
  RecordBatch& operator=(const RecordBatch&) = delete;
  // Gives the buffer back to its pool.
  ~RecordBatch() { giveBack(); }

  // Whether the batch holds a buffer; a moved-from batch does not.
  explicit operator bool() const { return records_ != nullptr; }
  EncodedRecords& Records() { return *records_; }
  const EncodedRecords& Records() const { return *records_; }
  std::size_t Count() const { return records_ ? records_->Count() : 0; }
  // Whether an encoding of at most bound bytes goes in without taking the batch past
  // kBatchBytes.
  bool Fits(std::size_t bound) const { return records_->Fits(bound, kBatchBytes); }

 private:
  friend class RecordBatchPool;
  RecordBatch(std::unique_ptr<EncodedRecords> records, std::shared_ptr<RecordBatchPool> pool)
      : records_(std::move(records)), pool_(std::move(pool)) {}
  void giveBack();

  std::unique_ptr<EncodedRecords> records_;
  std::shared_ptr<RecordBatchPool> pool_;
};

class RecordBatchPool : public std::enable_shared_from_this<RecordBatchPool> {
 public:
  static constexpr std::size_t kSpareBatches = 16;

  static std::shared_ptr<RecordBatchPool> Make() {
    return std::shared_ptr<RecordBatchPool>(new RecordBatchPool());
  }

  // An empty batch: a spare one, or a new one.
  RecordBatch Take();
  // Batches made since the start (not taken from the spares): what a test of reuse looks at.
  std::size_t Made() const;

 private:
  friend class RecordBatch;
  RecordBatchPool() = default;
  void put(std::unique_ptr<EncodedRecords> records);

  mutable std::mutex mu_;  // guards both below
  std::vector<std::unique_ptr<EncodedRecords>> spare_;
  std::size_t made_ = 0;
};

}  // namespace kiv::data
