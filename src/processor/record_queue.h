#pragma once
// RecordQueue: the channel by which finished records cross from the sources to the publisher,
// as batches of encoded records (data::RecordBatch), bounded by the records it holds rather than
// by the batches: Send waits while the batch would take the queue past its capacity (a batch
// larger than the whole capacity waits until the queue is empty). Batches leave in the order
// they came in, so the records of one sender keep their order. Otherwise as base::Channel: a
// closed queue takes nothing and yields what it holds, then nothing; waits end on a stop.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "data/record_batch.h"

namespace kiv::processor {

class RecordQueue {
 public:
  // capacity: the most records held (at least 1).
  explicit RecordQueue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Queues batch (an empty one is not queued, and succeeds). False, the batch dropped, when the
  // queue was closed, or stop requested while the batch waited for room.
  bool Send(data::RecordBatch&& batch, const std::stop_token& stop = {});

  // Blocks until a batch is there; std::nullopt once closed and drained, or on stop.
  std::optional<data::RecordBatch> Receive(const std::stop_token& stop = {});
  // Takes a batch only if one is waiting right now.
  std::optional<data::RecordBatch> TryReceive();
  // Blocks until a batch is there, then, when fewer than atLeast records wait, waits up to
  // linger for more (until atLeast, a sender waits for room, or the queue is closed), and moves
  // every waiting batch to the end of out. False (out untouched) once closed and drained, or
  // on stop. A receiver faster than its senders thus wakes about once per linger.
  bool ReceiveAll(std::vector<data::RecordBatch>& out, std::size_t atLeast = 1,
                  std::chrono::nanoseconds linger = {}, const std::stop_token& stop = {});

  void Close();
  bool Closed() const;
  // Records waiting.
  std::size_t Size() const;
  // Threads waiting to send, and to receive: lets a test know that a thread waits.
  int BlockedSenders() const;
  int BlockedReceivers() const;

 private:
  bool hasRoomLocked(std::size_t n) const { return records_ == 0 || records_ + n <= capacity_; }
  // Takes the oldest batch and wakes waiting senders. Under mu_, which it releases.
  std::optional<data::RecordBatch> takeOne(std::unique_lock<std::mutex>& lock);
  // Moves every waiting batch to out and wakes waiting senders. Under mu_, which it releases.
  void takeAll(std::unique_lock<std::mutex>& lock, std::vector<data::RecordBatch>& out);

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::condition_variable_any enough_;  // a lingering receiver has what it waits for
  std::deque<data::RecordBatch> batches_;
  std::size_t records_ = 0;  // in batches_
  bool closed_ = false;
  int sendersWaiting_ = 0;
  int receiversWaiting_ = 0;
  std::size_t lingerFor_ = 0;  // records a lingering receiver waits for; 0: none lingers
};

}  // namespace kiv::processor
