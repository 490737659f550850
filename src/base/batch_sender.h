#pragma once
// BatchSender<T>: the values one producer makes in a row, gathered and handed to a Channel in
// batches (Channel::SendBatch), so that a producer faster than its receiver pays the channel's
// lock and wake-up once per batch instead of once per value, and no value is moved on its way.
//
// The producer builds each value in place (Add, then fills it in) and calls SendIfFull after
// it; a full batch goes at once. Before the producer may wait for anything else (more input, a
// pause, another queue) it calls Flush, so a value never waits in the batch for longer than the
// producer takes to make the next ones. Values keep their order. Used by one thread.
//
// Reuse: given a channel of spent values (the receiver's emptied batches, handed back whole
// after use), Add takes a spent value instead of making a new one and calls its Reset, which
// must give it the state of a new value (it may keep the buffers it has): a value whose buffers
// are reused costs its receiver no freeing and its producer no allocation. The spent channel is
// only ever looked at without waiting (TryReceive), at most once per batch, and a producer without
// spent values at hand makes new ones; its receiver should hand batches back with TrySend, dropping
// them when the channel is full, so that neither side ever waits for the other on it.

#include <cstddef>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/channel.h"

namespace kiv::base {

template <typename T>
class BatchSender {
 public:
  // size: the most values gathered before they are sent (at least 1). spent: where the receiver
  // hands its used values back, or null to make every value new.
  BatchSender(Channel<T>& channel, std::size_t size, Channel<std::vector<T>>* spent = nullptr)
      : channel_(&channel), spent_(spent), size_(size) {
    pending_.reserve(size_);
  }

  // A new value at the end of the batch, to be filled in before the next call: a new T, or a
  // spent one after its Reset.
  T& Add() {
    if (spent_ != nullptr) {
      if (spare_.empty() && !looked_) takeSpent();
      if (!spare_.empty()) {
        T& v = pending_.emplace_back(std::move(spare_.back()));
        spare_.pop_back();
        v.Reset();
        return v;
      }
    }
    return pending_.emplace_back();
  }

  // Sends the batch if it is full. False when the channel was closed, or a stop request ended
  // a wait for room, before all of it was queued (the rest is dropped).
  bool SendIfFull(const std::stop_token& stop) { return pending_.size() < size_ || send(stop); }

  // Sends what is gathered; as SendIfFull.
  bool Flush(const std::stop_token& stop) { return pending_.empty() || send(stop); }

  // The value added last, not yet sent (there must be one).
  T& Last() { return pending_.back(); }
  // Takes the value added last out of the batch again, unsent (there must be one).
  void DropLast() {
    if (spent_ != nullptr) {
      spare_.push_back(std::move(pending_.back()));
    }
    pending_.pop_back();
  }

  std::size_t Pending() const { return pending_.size(); }
  // Spent values at hand for the next Adds.
  std::size_t Spare() const { return spare_.size(); }

 private:
  bool send(const std::stop_token& stop) {
    const bool all = channel_->SendBatch(pending_, stop);
    looked_ = false;
    // The channel may have handed back an array of its own, of any size: room for a whole
    // batch is made once here rather than by growing it value by value, from the array the
    // last spent values came in if it is large enough.
    if (pending_.capacity() < size_) {
      if (emptied_.capacity() >= size_) {
        pending_.swap(emptied_);
        emptied_.clear();
      } else {
        pending_.reserve(size_);
      }
    }
    return all;
  }

  // The spent values of one batch the receiver handed back, if one waits. Looked for at most
  // once per batch: a receiver that hands nothing back costs a lock per batch, not per value.
  void takeSpent() {
    looked_ = true;
    auto batch = spent_->TryReceive();
    if (!batch) return;
    // spare_ is empty; its array is kept for the next batch to gather in: the arrays go round
    // between producer, channel and receiver instead of being made anew for every batch.
    spare_.swap(*batch);
    if (batch->capacity() > emptied_.capacity()) emptied_.swap(*batch);
  }

  Channel<T>* channel_;
  Channel<std::vector<T>>* spent_;
  std::size_t size_;
  std::vector<T> pending_;
  std::vector<T> spare_;    // spent values not yet reused, taken from the back
  std::vector<T> emptied_;  // an array without values, for pending_ to take
  bool looked_ = false;     // the spent channel was looked at for the batch being gathered
};

}  // namespace kiv::base
