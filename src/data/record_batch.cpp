#include "data/record_batch.h"

namespace kiv::data {

RecordBatch& RecordBatch::operator=(RecordBatch&& other) noexcept {
  if (this != &other) {
    giveBack();
    records_ = std::move(other.records_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

void RecordBatch::giveBack() {
  if (records_ && pool_) pool_->put(std::move(records_));
  records_.reset();
  pool_.reset();
}

RecordBatch RecordBatchPool::Take() {
  std::unique_ptr<EncodedRecords> records;
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      records = std::move(spare_.back());
      spare_.pop_back();
    } else {
      ++made_;
    }
  }
  if (!records) records = std::make_unique<EncodedRecords>();
  return RecordBatch(std::move(records), shared_from_this());
}

std::size_t RecordBatchPool::Made() const {
  std::lock_guard lock(mu_);
  return made_;
}

void RecordBatchPool::put(std::unique_ptr<EncodedRecords> records) {
  // Emptied; a batch that took one huge record gives that room back before it is kept.
  records->Trim(2 * RecordBatch::kBatchBytes);
  std::lock_guard lock(mu_);
  if (spare_.size() < kSpareBatches) spare_.push_back(std::move(records));
}

}  // namespace kiv::data
