/*
 * Passes record batches between threads through a deque guarded by one mutex, with the limit
 * counted in records. Senders wait on notFull_, receivers on notEmpty_, and a receiver gathering
 * more records on enough_. The waiting counts and lingerFor_ change under the mutex, so each side
 * can decide there whom to wake and notify after unlocking, sparing the woken thread a wait for
 * the lock.
 */
#include "processor/record_queue.h"

#include <iterator>

namespace kiv::processor {

bool RecordQueue::Send(data::RecordBatch&& batch, const std::stop_token& stop) {
  const std::size_t n = batch.Count();
  if (n == 0) return !Closed();
  std::unique_lock lock(mu_);
  if (!hasRoomLocked(n) && !closed_) {
    // A receiver lingering for more records would wait in vain: these come in only once it has
    // taken what is there.
    if (lingerFor_ > 0) enough_.notify_all();
    ++sendersWaiting_;
    // With capacity 100 and 90 records queued, a batch of 20 waits until at most 80 remain; a
    // batch of 300 waits for 0.
    notFull_.wait(lock, stop, [&] { return hasRoomLocked(n) || closed_; });
    --sendersWaiting_;
  }
  // The wait also ends on a stop, so room is checked again; a batch that fits is queued even if a
  // stop was requested.
  if (closed_ || !hasRoomLocked(n)) return false;
  batches_.push_back(std::move(batch));
  records_ += n;
  const bool wakeReceiver = receiversWaiting_ > 0;
  const bool wakeLingerer = lingerFor_ > 0 && records_ >= lingerFor_;
  lock.unlock();
  if (wakeReceiver) notEmpty_.notify_one();
  if (wakeLingerer) enough_.notify_all();
  return true;
}

std::optional<data::RecordBatch> RecordQueue::Receive(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  ++receiversWaiting_;
  notEmpty_.wait(lock, stop, [&] { return !batches_.empty() || closed_; });
  --receiversWaiting_;
  return takeOne(lock);
}

std::optional<data::RecordBatch> RecordQueue::TryReceive() {
  std::unique_lock lock(mu_);
  return takeOne(lock);
}

std::optional<data::RecordBatch> RecordQueue::takeOne(std::unique_lock<std::mutex>& lock) {
  if (batches_.empty()) return std::nullopt;
  data::RecordBatch batch = std::move(batches_.front());
  batches_.pop_front();
  records_ -= batch.Count();
  const bool wakeSenders = sendersWaiting_ > 0;
  lock.unlock();
  // All are woken because their batches differ in size: a single notify could reach a sender whose
  // batch still does not fit.
  if (wakeSenders) notFull_.notify_all();
  return batch;
}

bool RecordQueue::ReceiveAll(std::vector<data::RecordBatch>& out, std::size_t atLeast,
                             std::chrono::nanoseconds linger, const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  ++receiversWaiting_;
  notEmpty_.wait(lock, stop, [&] { return !batches_.empty() || closed_; });
  --receiversWaiting_;
  if (batches_.empty()) return false;
  // Asking for more than the capacity would normally just wait out the linger: with capacity 512,
  // 1000 becomes 512.
  atLeast = std::min(atLeast, capacity_);
  if (records_ < atLeast && !closed_ && linger.count() > 0) {
    const auto deadline = std::chrono::steady_clock::now() + linger;
    lingerFor_ = atLeast;
    // A blocked sender ends the linger, since it can add nothing until this receiver makes room.
    enough_.wait_until(lock, stop, deadline,
                       [&] { return records_ >= atLeast || closed_ || sendersWaiting_ > 0; });
    lingerFor_ = 0;
  }
  // A stop or the deadline merely cuts the linger short; what is queued is still handed over.
  takeAll(lock, out);
  return true;
}

void RecordQueue::takeAll(std::unique_lock<std::mutex>& lock, std::vector<data::RecordBatch>& out) {
  out.insert(out.end(), std::make_move_iterator(batches_.begin()),
             std::make_move_iterator(batches_.end()));
  batches_.clear();
  records_ = 0;
  const bool wakeSenders = sendersWaiting_ > 0;
  lock.unlock();
  if (wakeSenders) notFull_.notify_all();
}

void RecordQueue::Close() {
  std::lock_guard lock(mu_);
  // Queued batches stay for receivers to drain, while blocked senders wake and fail.
  closed_ = true;
  notEmpty_.notify_all();
  notFull_.notify_all();
  enough_.notify_all();
}

bool RecordQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t RecordQueue::Size() const {
  std::lock_guard lock(mu_);
  return records_;
}

int RecordQueue::BlockedSenders() const {
  std::lock_guard lock(mu_);
  return sendersWaiting_;
}

// A receiver lingering in ReceiveAll is not included, as its count is taken back before the linger
// starts.
int RecordQueue::BlockedReceivers() const {
  std::lock_guard lock(mu_);
  return receiversWaiting_;
}

}  // namespace kiv::processor
