#pragma once
// Channel<T>: the one queue by which values cross threads.
//
// A channel of capacity N holds up to N values; Send blocks while it is full. Capacity 0 is a
// hand-over: Send returns only once a receiver has taken the value (or the channel was closed
// meanwhile). Receive blocks until a value is there and yields nothing once the channel is
// closed and drained. Values are moved in and out; the receiver owns what it takes.
// Send on a closed channel does not deliver and returns false.
//
// The values wait in a ring of slots that grows, by doubling, up to the capacity and is kept, so
// once a channel has been as full as it gets a value costs no allocation of the channel's own.
// ReceiveBatch takes every waiting value under one lock, and a sender wakes a receiver only when
// one is waiting: a busy receiver pays the hand-over between threads once per batch rather than
// once per value. Values leave in the order they came in.
//
// A hand-over value waits in the ring until taken; several senders of a capacity-0 channel may
// each have theirs waiting, and a batch receive takes them all and releases every one of those
// senders.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace kiv::base {

enum class RecvStatus { kValue, kTimeout, kClosed };

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity)
      : capacity_(capacity),
        slots_(std::min(capacity == 0 ? kHandOverSlots : capacity, kFirstSlots)) {}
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
  std::optional<T> Receive() { return Receive(std::stop_token{}); }

  // Receives unless stop is requested first (std::nullopt then, or when closed and drained).
  std::optional<T> Receive(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    waitFor(lock, notEmpty_, receiversWaiting_, stop, [&] { return size_ > 0; });
    return popLocked();
  }

  // Blocks until at least one value is there, then moves every waiting value, oldest first, to
  // the end of out. False (out untouched) once the channel is closed and drained, or when stop
  // is requested first.
  bool ReceiveBatch(std::vector<T>& out, const std::stop_token& stop = {}) {
    std::unique_lock lock(mu_);
    waitFor(lock, notEmpty_, receiversWaiting_, stop, [&] { return size_ > 0; });
    if (size_ == 0) return false;
    out.reserve(out.size() + size_);
    // Straight from the slot into out: a value is moved once on the way in and once out.
    while (size_ > 0) popFrontLocked([&](T&& v) { out.push_back(std::move(v)); });
    wakeSendersLocked();
    return true;
  }

  // As ReceiveBatch, but once a value is there and fewer than atLeast are waiting, waits up to
  // linger for more (until atLeast are there or the channel is closed) before taking them all.
  // A receiver that is faster than its senders thus wakes about once per linger rather than
  // once per value, at the price of handing a value on up to linger later. Meant for a channel
  // with one receiver.
  bool ReceiveBatch(std::vector<T>& out, std::size_t atLeast, std::chrono::nanoseconds linger,
                    const std::stop_token& stop = {}) {
    std::unique_lock lock(mu_);
    waitFor(lock, notEmpty_, receiversWaiting_, stop, [&] { return size_ > 0; });
    if (size_ == 0) return false;
    if (capacity_ > 0) atLeast = std::min(atLeast, capacity_);
    if (size_ < atLeast && !closed_) {
      const auto deadline = std::chrono::steady_clock::now() + linger;
      ++lingering_;
      lingerAtLeast_ = atLeast;
      enough_.wait_until(lock, stop, deadline, [&] { return size_ >= atLeast || closed_; });
      --lingering_;
    }
    out.reserve(out.size() + size_);
    while (size_ > 0) popFrontLocked([&](T&& v) { out.push_back(std::move(v)); });
    wakeSendersLocked();
    return true;
  }

  // As Receive, but gives up at the deadline: "a tick or a value, whichever comes first".
  template <typename Clock, typename Dur>
  RecvStatus ReceiveUntil(std::chrono::time_point<Clock, Dur> deadline, std::optional<T>& out) {
    std::unique_lock lock(mu_);
    ++receiversWaiting_;
    const bool ready = notEmpty_.wait_until(lock, deadline, [&] { return size_ > 0 || closed_; });
    --receiversWaiting_;
    if (!ready) return RecvStatus::kTimeout;
    out = popLocked();
    return out ? RecvStatus::kValue : RecvStatus::kClosed;
  }

  // Takes a value only if one is waiting right now.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return popLocked();
  }

  // After Close no value is accepted; values already queued can still be received.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    enough_.notify_all();
    notFull_.notify_all();
    taken_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Values waiting to be received (for capacity 0: hand-overs not yet taken).
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return size_;
  }

  // Threads blocked in a send (waiting for room or for their hand-over to be taken), and in a
  // receive: lets a test know that a thread waits without guessing with a pause.
  int BlockedSenders() const {
    std::lock_guard lock(mu_);
    return sendersWaiting_ + handOversWaiting_;
  }
  int BlockedReceivers() const {
    std::lock_guard lock(mu_);
    return receiversWaiting_;
  }

 private:
  // Slots a hand-over channel starts with; it grows only when more senders wait at once.
  static constexpr std::size_t kHandOverSlots = 4;
  // Slots any channel starts with: a deep queue that never fills costs little memory.
  static constexpr std::size_t kFirstSlots = 32;

  bool roomLocked() const { return capacity_ == 0 || size_ < capacity_; }

  // Waits on cv until ready() holds, the channel closes or stop is requested. The wait (and
  // the stop callback it registers) is skipped when ready() already holds: the common case on
  // the record path. waiters counts the threads waiting, so that notifications are only sent
  // to someone.
  template <typename Ready>
  void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, int& waiters,
               const std::stop_token& stop, Ready ready) {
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
    pushBackLocked(std::move(value));
    const std::uint64_t ticket = ++pushed_;
    if (receiversWaiting_ > 0) notEmpty_.notify_one();
    if (lingering_ > 0 && size_ >= lingerAtLeast_) enough_.notify_all();
    if (capacity_ == 0) {
      waitFor(lock, taken_, handOversWaiting_, stop, [&] { return popped_ >= ticket; });
    }
    return true;
  }

  void pushBackLocked(T&& value) {
    if (size_ == slots_.size()) grow();
    std::size_t tail = head_ + size_;
    if (tail >= slots_.size()) tail -= slots_.size();
    slots_[tail].emplace(std::move(value));
    ++size_;
  }

  // Hands the oldest value to sink and frees its slot.
  template <typename Sink>
  void popFrontLocked(Sink&& sink) {
    std::optional<T>& slot = slots_[head_];
    sink(std::move(*slot));
    slot.reset();
    if (++head_ == slots_.size()) head_ = 0;
    --size_;
    ++popped_;
  }

  std::optional<T> popLocked() {
    if (size_ == 0) return std::nullopt;
    std::optional<T> v;
    popFrontLocked([&](T&& value) { v.emplace(std::move(value)); });
    wakeSendersLocked();
    return v;
  }

  void wakeSendersLocked() {
    if (sendersWaiting_ > 0) notFull_.notify_all();
    if (handOversWaiting_ > 0) taken_.notify_all();
  }

  // Doubles the ring (for a bounded channel: at most to its capacity), keeping the waiting
  // values in order at its start.
  void grow() {
    std::size_t slots = slots_.size() * 2;
    if (capacity_ > 0) slots = std::min(slots, capacity_);
    std::vector<std::optional<T>> bigger(slots);
    for (std::size_t i = 0; i < size_; ++i) {
      std::size_t at = head_ + i;
      if (at >= slots_.size()) at -= slots_.size();
      bigger[i] = std::move(slots_[at]);
    }
    slots_ = std::move(bigger);
    head_ = 0;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards everything below
  // condition_variable_any so that waits can also end on a stop request.
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::condition_variable_any taken_;
  std::condition_variable_any enough_;   // a lingering batch receive has its values
  std::vector<std::optional<T>> slots_;  // the ring: size_ values from head_ on, wrapping
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t popped_ = 0;
  bool closed_ = false;
  int receiversWaiting_ = 0;
  int sendersWaiting_ = 0;
  int handOversWaiting_ = 0;
  int lingering_ = 0;              // receivers waiting for lingerAtLeast_ values
  std::size_t lingerAtLeast_ = 1;  // what they wait for
};

}  // namespace kiv::base
