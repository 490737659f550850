#pragma once
// Drain<T>: takes every value from one channel on a task of its own, so that a source under
// test never waits on a missing reader, and lets the test wait (with a deadline) until what
// arrived satisfies a condition. Source: what the values are received from (anything with
// Receive(stop_token) yielding std::optional<T>; the records of ReqChan through a RecordReader).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/channel.h"

namespace kiv::testing {

template <typename T, typename Source = base::Channel<T>>
class Drain {
 public:
  explicit Drain(Source& channel)
      : channel_(channel), task_([this](std::stop_token stop) { run(stop); }) {}
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // Waits until pred holds for the values taken so far, or the timeout passed; whether it
  // holds.
  bool WaitUntil(const std::function<bool(const std::vector<T>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, timeout, [&] { return pred(items_); });
  }

  // Waits until at least n values arrived.
  bool WaitForCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitUntil([n](const std::vector<T>& v) { return v.size() >= n; }, timeout);
  }

  // Waits until the channel is closed and every value in it taken.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, timeout, [&] { return closed_; });
  }

  std::vector<T> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto v = channel_.Receive(stop);
      if (!v) break;
      std::lock_guard lock(mu_);
      items_.push_back(std::move(*v));
      arrived_.notify_all();
    }
    std::lock_guard lock(mu_);
    closed_ = !stop.stop_requested();
    arrived_.notify_all();
  }

  Source& channel_;
  std::mutex mu_;  // guards items_, closed_
  std::condition_variable arrived_;
  std::vector<T> items_;
  bool closed_ = false;
  std::jthread task_;  // last: stopped and joined first
};

}  // namespace kiv::testing
