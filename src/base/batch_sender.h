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
// A new batch starts with the values the receiver gave back to the channel, if any
// (Channel::TakeSpare): Add hands out one of them cleared (ClearForReuse), its strings'
// buffers kept, so a steady stream allocates no memory per value.

#include <cstddef>
#include <stop_token>
#include <vector>

#include "base/channel.h"

namespace kiv::base {

// Empties a value that is about to be filled in again, keeping what it allocated where it can:
// a type's own Reset if it has one, else clear.
template <typename T>
void ClearForReuse(T& value) {
  if constexpr (requires { value.Reset(); }) {
    value.Reset();
  } else {
    value.clear();
  }
}

template <typename T>
class BatchSender {
 public:
  // size: the most values gathered before they are sent (at least 1).
  BatchSender(Channel<T>& channel, std::size_t size) : channel_(&channel), size_(size) {
    pending_.reserve(size_);
  }

  // A new value at the end of the batch, empty, to be filled in before the next call.
  T& Add() {
    if (used_ == pending_.size()) {
      if (used_ == 0) channel_->TakeSpare(pending_);
      if (used_ == pending_.size()) {
        ++used_;
        return pending_.emplace_back();
      }
    }
    T& value = pending_[used_++];
    ClearForReuse(value);
    return value;
  }

  // Sends the batch if it is full. False when the channel was closed, or a stop request ended
  // a wait for room, before all of it was queued (the rest is dropped).
  bool SendIfFull(const std::stop_token& stop) { return used_ < size_ || send(stop); }

  // Sends what is gathered; as SendIfFull.
  bool Flush(const std::stop_token& stop) { return used_ == 0 || send(stop); }

  // The value added last, not yet sent (there must be one).
  T& Last() { return pending_[used_ - 1]; }
  // Takes the value added last out of the batch again, unsent (there must be one).
  void DropLast() { --used_; }

  std::size_t Pending() const { return used_; }

 private:
  bool send(const std::stop_token& stop) {
    // Spare values not used by this batch go.
    pending_.resize(used_);
    used_ = 0;
    return channel_->SendBatch(pending_, stop);
  }

  Channel<T>* channel_;
  std::size_t size_;
  std::vector<T> pending_;  // the batch: pending_[0, used_); after it, spare values to reuse
  std::size_t used_ = 0;
};

}  // namespace kiv::base
