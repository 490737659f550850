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
  bool Send(T value, const std::stop_token& stop) { return send(std::move(value), stop); }

  // Blocks until a value is there; std::nullopt once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    waitFor(lock, notEmpty_, receiversWaiting_, std::stop_token{}, [&] { return !queue_.empty(); });
    return popLocked();
  }

  // As Receive, but gives up at the deadline: "a tick or a value, whichever comes first".
  template <typename Clock, typename Dur>
  RecvStatus ReceiveUntil(std::chrono::time_point<Clock, Dur> deadline, std::optional<T>& out) {
    std::unique_lock lock(mu_);
    ++receiversWaiting_;
    const bool ready =
        notEmpty_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; });
    --receiversWaiting_;
    if (!ready) return RecvStatus::kTimeout;
    out = popLocked();
    return out ? RecvStatus::kValue : RecvStatus::kClosed;
  }

  // Receives unless stop is requested first (std::nullopt then, or when closed and drained).
  std::optional<T> Receive(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    waitFor(lock, notEmpty_, receiversWaiting_, stop, [&] { return !queue_.empty(); });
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

  // Waits on cv until ready() holds, the channel closes or stop is requested. The wait (and
  // the stop callback it registers) is skipped when ready() already holds: the common case on
  // the record path. waiters counts the threads waiting, so that notifications are only sent
  // to someone.
  template <typename Ready>
  void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
               int& waiters, const std::stop_token& stop, Ready ready) {
    if (ready() || closed_) return;
    ++waiters;
    if (stop.stop_possible()) {
      cv.wait(lock, stop, [&] { return ready() || closed_; });
    } else {
      cv.wait(lock, [&] { return ready() || closed_; });
    }
    --waiters;
  }

  bool send(T&& value, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    waitFor(lock, notFull_, sendersWaiting_, stop, [&] { return roomLocked(); });
    if (closed_ || stop.stop_requested()) return false;
    queue_.push_back(std::move(value));
    const std::uint64_t ticket = ++pushed_;
    if (receiversWaiting_ > 0) notEmpty_.notify_one();
    if (capacity_ == 0) {
      waitFor(lock, taken_, handOversWaiting_, stop, [&] { return popped_ >= ticket; });
    }
    return true;
  }

  std::optional<T> popLocked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    ++popped_;
    if (sendersWaiting_ > 0) notFull_.notify_one();
    if (handOversWaiting_ > 0) taken_.notify_all();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards everything below
  // condition_variable_any so that waits can also end on a stop request.
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::condition_variable_any taken_;
  std::deque<T> queue_;
  std::uint64_t pushed_ = 0;
  std::uint64_t popped_ = 0;
  bool closed_ = false;
  int receiversWaiting_ = 0;
  int sendersWaiting_ = 0;
  int handOversWaiting_ = 0;
};

}  // namespace kiv::base
