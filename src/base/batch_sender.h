#pragma once
// BatchSender<T>: the values one producer makes in a row, gathered and handed to a Channel in
// batches (Channel::SendBatch), so that a producer faster than its receiver pays the channel's
// lock and wake-up once per batch instead of once per value, and no value is moved on its way.
//
// The producer builds each value in place (Add, then fills it in) and calls SendIfFull after
// it; a full batch goes at once. Before the producer may wait for anything else (more input, a
// pause, another queue) it calls Flush, so a value never waits in the batch for longer than the
// producer takes to make the next ones. Values keep their order. Used by one thread.

#include <cstddef>
#include <stop_token>
#include <vector>

#include "base/channel.h"

namespace kiv::base {

template <typename T>
class BatchSender {
 public:
  // size: the most values gathered before they are sent (at least 1).
  BatchSender(Channel<T>& channel, std::size_t size) : channel_(&channel), size_(size) {
    pending_.reserve(size_);
  }

  // A new value at the end of the batch, to be filled in before the next call.
  T& Add() { return pending_.emplace_back(); }

  // Sends the batch if it is full. False when the channel was closed, or a stop request ended
  // a wait for room, before all of it was queued (the rest is dropped).
  bool SendIfFull(const std::stop_token& stop) {
    return pending_.size() < size_ || channel_->SendBatch(pending_, stop);
  }

  // Sends what is gathered; as SendIfFull.
  bool Flush(const std::stop_token& stop) {
    return pending_.empty() || channel_->SendBatch(pending_, stop);
  }

  // The value added last, not yet sent (there must be one).
  T& Last() { return pending_.back(); }
  // Takes the value added last out of the batch again, unsent (there must be one).
  void DropLast() { pending_.pop_back(); }

  std::size_t Pending() const { return pending_.size(); }

 private:
  Channel<T>* channel_;
  std::size_t size_;
  std::vector<T> pending_;
};

}  // namespace kiv::base
