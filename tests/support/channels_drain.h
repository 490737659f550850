#pragma once
// ChannelsDrain: stands in for the application's tasks in in-process tests of a source. It
// takes every record, error and information line from a Channels on threads of its own, so
// that the source's hand-over sends complete, keeps them (records with the time they arrived)
// and lets the test wait, with a deadline, until the counts satisfy a condition.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "data/request.h"
#include "processor/channels.h"

namespace kiv::testing {

class ChannelsDrain {
 public:
  using Clock = std::chrono::steady_clock;
  // Over the numbers of records, errors and information lines taken so far.
  using CountsPredicate = std::function<bool(std::size_t, std::size_t, std::size_t)>;

  explicit ChannelsDrain(processor::Channels& channels);
  // Finish, if not done yet.
  ~ChannelsDrain();
  ChannelsDrain(const ChannelsDrain&) = delete;
  ChannelsDrain& operator=(const ChannelsDrain&) = delete;

  // Closes the Channels and waits until everything still queued has been taken. Call it once
  // the source's Process has returned: afterwards the collections are complete.
  void Finish();

  std::vector<data::Request> Records();
  std::vector<Clock::time_point> Arrivals();  // one per record
  std::vector<std::string> Errors();
  std::vector<std::string> Infos();
  // Forgets everything taken so far.
  void Clear();

  // Waits until pred holds over the counts or the timeout passed; whether it holds.
  bool WaitUntil(const CountsPredicate& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until at least these many of each arrived.
  bool WaitForCounts(std::size_t records, std::size_t errors, std::size_t infos = 0,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until an error text holds part.
  bool WaitForError(std::string_view part, std::chrono::milliseconds timeout);

 private:
  processor::Channels& channels_;
  std::mutex mu_;  // guards the four vectors
  std::condition_variable changed_;
  std::vector<data::Request> records_;
  std::vector<Clock::time_point> arrivals_;
  std::vector<std::string> errors_;
  std::vector<std::string> infos_;
  std::vector<std::jthread> threads_;  // last: joined before the vectors go
};

// Closes the three queues of channels, as the application does once a source has returned:
// their receivers take what is left and then see the end, and a send still waiting gives up.
void CloseChannels(processor::Channels& channels);

}  // namespace kiv::testing
