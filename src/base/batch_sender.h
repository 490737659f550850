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
// Reuse: given a channel of spent values (the receiver's batches, handed back whole after use),
// a batch is gathered in place in such a spent batch: Add calls Reset on the spent value it
// hands out, which must give it the state of a new value while keeping its buffers. Values
// whose buffers are reused cost the receiver no freeing and the producer no allocation, and,
// filled where they are, not even a move. The spent channel is only ever looked at without
// waiting (TryReceive), at most once per batch, and a producer without spent values at hand
// makes new ones; its receiver should hand batches back with TrySend, dropping them when the
// channel is full, so that neither side ever waits for the other on it.

#include <cstddef>
#include <iterator>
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
    if (used_ == pending_.size()) {
      if (used_ == 0 && spent_ != nullptr) takeSpent();
      if (used_ == pending_.size()) {
        ++used_;
        return pending_.emplace_back();
      }
    }
    T& v = pending_[used_++];
    v.Reset();
    return v;
  }

  // Sends the batch if it is full: size values or, when it is gathered in a larger batch of
  // spent values, all of those (so that none of them has to be moved). A sender that must send
  // every value at once (size 1) is given no spent channel. False when the channel was closed,
  // or a stop request ended a wait for room, before all of it was queued (the rest is dropped).
  bool SendIfFull(const std::stop_token& stop) {
    return used_ < size_ || used_ < pending_.size() || send(stop);
  }

  // Sends what is gathered; as SendIfFull.
  bool Flush(const std::stop_token& stop) { return used_ == 0 || send(stop); }

  // The value added last, not yet sent (there must be one).
  T& Last() { return pending_[used_ - 1]; }
  // Takes the value added last out of the batch again, unsent (there must be one).
  void DropLast() { --used_; }

  // Values gathered and not yet sent.
  std::size_t Pending() const { return used_; }

 private:
  bool send(const std::stop_token& stop) {
    // Spent values not used for this batch wait for the next one.
    if (used_ < pending_.size()) {
      const auto rest = pending_.begin() + static_cast<std::ptrdiff_t>(used_);
      spare_.insert(spare_.end(), std::make_move_iterator(rest),
                    std::make_move_iterator(pending_.end()));
      pending_.erase(rest, pending_.end());
    }
    const bool all = channel_->SendBatch(pending_, stop);
    used_ = 0;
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

  // pending_ is empty: it becomes the spent values left from the last batch, or else those of
  // a batch the receiver handed back, if one waits; the values are then reused where they are.
  // The spent channel is looked at at most once per batch: a receiver that hands nothing back
  // costs a lock per batch, not per value.
  void takeSpent() {
    if (!spare_.empty()) {
      pending_.swap(spare_);
      return;
    }
    if (looked_) return;
    looked_ = true;
    auto batch = spent_->TryReceive();
    if (!batch) return;
    pending_.swap(*batch);
    // The empty array is kept for a later batch to gather in: the arrays go round between
    // producer, channel and receiver instead of being made anew for every batch.
    if (batch->capacity() > emptied_.capacity()) emptied_.swap(*batch);
  }

  Channel<T>* channel_;
  Channel<std::vector<T>>* spent_;
  std::size_t size_;
  // pending_[0, used_) is the batch; the values after it are spent ones, not yet reused.
  std::vector<T> pending_;
  std::size_t used_ = 0;
  std::vector<T> spare_;    // spent values a batch sent early did not use
  std::vector<T> emptied_;  // an array without values, for pending_ to take
  bool looked_ = false;     // the spent channel was looked at for the batch being gathered
};

}  // namespace kiv::base
