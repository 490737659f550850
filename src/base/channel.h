#pragma once
// Channel<T>: the one queue by which values cross threads.
//
// A channel of capacity N holds up to N values; Send blocks while it is full. Capacity 0 is a
// hand-over: Send returns only once a receiver has taken the value (or the channel was closed
// meanwhile). Receive blocks until a value is there and yields nothing once the channel is
// closed and drained. Values are moved in and out; the receiver owns what it takes.
// Send on a closed channel does not deliver and returns false.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kiv::base {

enum class RecvStatus { kValue, kTimeout, kClosed };

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Blocks until there is room (or, for capacity 0, until a receiver took the value).
  // Returns false if the channel is closed before the value could be queued.
  bool Send(T value) { return send(std::move(value), std::stop_token{}); }

  // As Send, but also gives up (returning false, value not queued) once stop is requested.
  // A hand-over already queued is not taken back: it counts as sent.
  bool Send(T value, std::stop_token stop) { return send(std::move(value), std::move(stop)); }

  // Blocks until a value is there; std::nullopt once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !queue_.empty() || closed_; });
    return popLocked();
  }

  // As Receive, but gives up at the deadline: "a tick or a value, whichever comes first".
  template <typename Clock, typename Dur>
  RecvStatus ReceiveUntil(std::chrono::time_point<Clock, Dur> deadline, std::optional<T>& out) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; })) {
      return RecvStatus::kTimeout;
    }
    out = popLocked();
    return out ? RecvStatus::kValue : RecvStatus::kClosed;
  }

  // Receives unless stop is requested first (std::nullopt then, or when closed and drained).
  std::optional<T> Receive(std::stop_token stop) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, stop, [&] { return !queue_.empty() || closed_; });
    return popLocked();
  }

  // Takes a value only if one is waiting right now.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    if (queue_.empty()) return std::nullopt;
    return popLocked();
  }

  // After Close no value is accepted; values already queued can still be received.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    taken_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  bool roomLocked() const {
    return capacity_ == 0 ? queue_.empty() : queue_.size() < capacity_;
  }

  bool send(T value, std::stop_token stop) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, stop, [&] { return roomLocked() || closed_; });
    if (closed_ || stop.stop_requested()) return false;
    queue_.push_back(std::move(value));
    const std::uint64_t ticket = ++pushed_;
    notEmpty_.notify_one();
    if (capacity_ == 0) {
      taken_.wait(lock, stop, [&] { return popped_ >= ticket || closed_; });
    }
    return true;
  }

  std::optional<T> popLocked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    ++popped_;
    notFull_.notify_one();
    if (capacity_ == 0) taken_.notify_all();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards queue_, closed_, pushed_, popped_
  // condition_variable_any so that waits can also end on a stop request.
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::condition_variable_any taken_;
  std::deque<T> queue_;
  std::uint64_t pushed_ = 0;
  std::uint64_t popped_ = 0;
  bool closed_ = false;
};

}  // namespace kiv::base
