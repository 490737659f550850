#pragma once
// Drain: stands in for the application's tasks in in-process tests of a source. It takes every
// record, error and information line from the Channels on its own threads, so that the
// source's hand-over sends complete, and keeps them for the test to inspect.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/request.h"
#include "processor/channels.h"

namespace kiv::processor::testing {

class Drain {
 public:
  explicit Drain(Channels& channels);
  // Finish, if not done yet.
  ~Drain();

  // Closes the Channels and waits until everything still queued has been taken. Call it once
  // the source's Process has returned: afterwards the collections are complete.
  void Finish();

  std::vector<data::Request> Records();
  std::vector<std::string> Errors();
  std::vector<std::string> Infos();
  // Waits until pred holds over the counts (records, errors, infos) or the timeout passed.
  bool WaitUntil(const std::function<bool(std::size_t, std::size_t, std::size_t)>& pred,
                 std::chrono::milliseconds timeout);

 private:
  Channels& channels_;
  std::mutex mu_;  // guards the three vectors
  std::condition_variable changed_;
  std::vector<data::Request> records_;
  std::vector<std::string> errors_;
  std::vector<std::string> infos_;
  std::vector<std::jthread> threads_;
};

}  // namespace kiv::processor::testing
