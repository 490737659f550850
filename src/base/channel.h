#pragma once
// Channel<T>: the one queue by which values cross threads.
//
// A channel of capacity N holds up to N values; Send blocks while it is full. Capacity 0 is a
// hand-over: Send returns only once a receiver has taken the value (or the channel was closed
// meanwhile). Receive blocks until a value is there and yields nothing once the channel is
// closed and drained. Values are moved in and out; the receiver owns what it takes.
// Send on a closed channel does not deliver and returns false.
//
// The values wait in one array, in arrival order, that grows up to about twice the capacity and
// is kept, so once a channel has been as full as it gets a value costs no allocation of the
// channel's own. A value is moved once on its way in (built in place from what Send is given)
// and, when a batch receiver takes everything into an empty vector, not at all on its way out:
// the array itself changes hands with the receiver's vector. ReceiveBatch takes every waiting
// value under one lock, and a sender wakes a receiver only when one is waiting: a busy receiver
// pays the hand-over between threads once per batch rather than once per value. Values leave in
// the order they came in.
//
// A hand-over value waits in the array until taken; several senders of a capacity-0 channel
// may each have theirs waiting, and a batch receive takes them all and releases every one of
// those senders.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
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
  explicit Channel(std::size_t capacity) : capacity_(capacity) {
    items_.reserve(std::min(capacity == 0 ? kHandOverSlots : capacity, kFirstSlots));
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Blocks until there is room (or, for capacity 0, until a receiver took the value).
  // Returns false if the channel is closed before the value could be queued; value is then
  // left as it was. The value is built in the channel from what is given (moved from an
  // rvalue, copied from an lvalue).
  template <typename U = T>
  bool Send(U&& value) {
    return send(std::forward<U>(value), std::stop_token{});
  }

  // As Send, but also gives up (returning false, value not queued) once stop is requested.
  // A hand-over already queued is not taken back: it counts as sent.
  template <typename U = T>
  bool Send(U&& value, const std::stop_token& stop) {
    return send(std::forward<U>(value), stop);
  }

  // Queues the value only if there is room right now (never for a hand-over channel, whose
  // sender must wait for the receiver); false otherwise, value left as it was.
  template <typename U = T>
  bool TrySend(U&& value) {
    std::unique_lock lock(mu_);
    if (closed_ || capacity_ == 0 || !roomLocked()) return false;
    if (items_.size() == items_.capacity()) makeRoom();
    items_.emplace_back(std::forward<U>(value));
    ++pushed_;
    wake(lock, receiversToWakeLocked());
    return true;
  }

  // Blocks until a value is there; std::nullopt once the channel is closed and drained.
  std::optional<T> Receive() { return Receive(std::stop_token{}); }

  // Receives unless stop is requested first (std::nullopt then, or when closed and drained).
  std::optional<T> Receive(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    waitFor(lock, notEmpty_, receiversWaiting_, stop, [&] { return sizeLocked() > 0; });
    return pop(lock);
  }

  // Blocks until at least one value is there, then moves every waiting value, oldest first, to
  // the end of out. False (out untouched) once the channel is closed and drained, or when stop
  // is requested first. An empty out is swapped with the channel's array (its capacity is
  // kept for the next values): a receiver that clears its vector between batches moves no
  // value at all.
  bool ReceiveBatch(std::vector<T>& out, const std::stop_token& stop = {}) {
    std::unique_lock lock(mu_);
    waitFor(lock, notEmpty_, receiversWaiting_, stop, [&] { return sizeLocked() > 0; });
    if (sizeLocked() == 0) return false;
    takeAll(lock, out);
    return true;
  }

  // As Receive, but gives up at the deadline: "a tick or a value, whichever comes first".
  template <typename Clock, typename Dur>
  RecvStatus ReceiveUntil(std::chrono::time_point<Clock, Dur> deadline, std::optional<T>& out) {
    std::unique_lock lock(mu_);
    ++receiversWaiting_;
    const bool ready =
        notEmpty_.wait_until(lock, deadline, [&] { return sizeLocked() > 0 || closed_; });
    --receiversWaiting_;
    if (!ready) return RecvStatus::kTimeout;
    out = pop(lock);
    return out ? RecvStatus::kValue : RecvStatus::kClosed;
  }

  // Takes a value only if one is waiting right now.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return pop(lock);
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

  // Values waiting to be received (for capacity 0: hand-overs not yet taken).
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return sizeLocked();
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
  // Room a hand-over channel starts with; it grows only when more senders wait at once.
  static constexpr std::size_t kHandOverSlots = 4;
  // Room any channel starts with: a deep queue that never fills costs little memory.
  static constexpr std::size_t kFirstSlots = 32;

  std::size_t sizeLocked() const { return items_.size() - head_; }
  bool roomLocked() const { return capacity_ == 0 || sizeLocked() < capacity_; }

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

  template <typename U>
  bool send(U&& value, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    waitFor(lock, notFull_, sendersWaiting_, stop, [&] { return roomLocked(); });
    if (closed_ || stop.stop_requested()) return false;
    if (items_.size() == items_.capacity()) makeRoom();
    items_.emplace_back(std::forward<U>(value));
    const std::uint64_t ticket = ++pushed_;
    wake(lock, receiversToWakeLocked());
    if (capacity_ == 0) {
      lock.lock();
      waitFor(lock, taken_, handOversWaiting_, stop, [&] { return popped_ >= ticket; });
    }
    return true;
  }

  // The array is full: values already taken (at its start) make room when they are at least
  // half of it, otherwise it doubles. A bounded channel's array thus never holds more than
  // about twice its capacity.
  void makeRoom() {
    if (head_ > 0 && head_ >= sizeLocked()) {
      const auto live = static_cast<std::ptrdiff_t>(sizeLocked());
      std::move(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end(), items_.begin());
      items_.erase(items_.begin() + live, items_.end());
      head_ = 0;
      return;
    }
    items_.reserve(std::max(kFirstSlots, items_.size() * 2));
  }

  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    if (sizeLocked() == 0) return std::nullopt;
    std::optional<T> v(std::move(items_[head_]));
    ++head_;
    ++popped_;
    // Emptied: the values moved out go, and the array starts over.
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
    wake(lock, sendersToWakeLocked());
    return v;
  }

  void takeAll(std::unique_lock<std::mutex>& lock, std::vector<T>& out) {
    popped_ += sizeLocked();
    if (out.empty() && head_ == 0) {
      out.swap(items_);
    } else {
      out.reserve(out.size() + sizeLocked());
      std::move(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end(),
                std::back_inserter(out));
      items_.clear();
      head_ = 0;
    }
    wake(lock, sendersToWakeLocked());
  }

  // Whom a change of the queue must wake: decided under the lock, done once it is released, so
  // that a woken thread does not at once block again on the lock its waker still holds.
  struct Wake {
    bool receiver = false;   // a receiver waits for a value
    bool senders = false;    // senders wait for room
    bool handOvers = false;  // senders wait for their hand-over to be taken
  };
  Wake receiversToWakeLocked() const { return {.receiver = receiversWaiting_ > 0}; }
  Wake sendersToWakeLocked() const {
    return {.senders = sendersWaiting_ > 0, .handOvers = handOversWaiting_ > 0};
  }
  void notify(Wake w) {
    if (w.receiver) notEmpty_.notify_one();
    if (w.senders) notFull_.notify_all();
    if (w.handOvers) taken_.notify_all();
  }
  // Releases lock, then wakes whom w names.
  void wake(std::unique_lock<std::mutex>& lock, Wake w) {
    lock.unlock();
    notify(w);
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards everything below
  // condition_variable_any so that waits can also end on a stop request.
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::condition_variable_any taken_;
  // The waiting values are items_[head_...]; the ones before head_ have been moved out.
  std::vector<T> items_;
  std::size_t head_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t popped_ = 0;
  bool closed_ = false;
  int receiversWaiting_ = 0;
  int sendersWaiting_ = 0;
  int handOversWaiting_ = 0;
};

}  // namespace kiv::base
