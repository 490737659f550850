#pragma once
// WorkerPool<T>: a fixed number of worker threads that take items from one bounded queue and
// run the same work on each. Submit blocks while the queue is full, which passes back-pressure
// to the submitter. Finish lets the workers complete every item already submitted and joins
// them; afterwards no work runs any more. The pool owns its threads and queued items; the work
// function must stay valid until Finish has returned.

#include <cstddef>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"

namespace kiv::base {

template <typename T>
class WorkerPool {
 public:
  WorkerPool(std::size_t workers, std::size_t queueCapacity, std::function<void(T&&)> work)
      : queue_(queueCapacity), work_(std::move(work)) {
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this] {
        while (auto item = queue_.Receive()) work_(std::move(*item));
      });
    }
  }
  ~WorkerPool() { Finish(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues item for a worker; false once Finish has begun.
  bool Submit(T item) { return queue_.Send(std::move(item)); }

  // Takes no more items, waits until the queued and running ones are done, joins the workers.
  void Finish() {
    queue_.Close();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  std::size_t Size() const { return threads_.size(); }

 private:
  Channel<T> queue_;
  std::function<void(T&&)> work_;
  std::vector<std::thread> threads_;  // last: the workers use the members above
};

}  // namespace kiv::base
