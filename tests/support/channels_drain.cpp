/*
 * Runs one thread per queue of a Channels, each moving what it receives into vectors under a
 * shared mutex and waking the waiters. The waits and getters use the same mutex, and the getters
 * return copies, so a test can look at them while the threads go on. Closing the queues is what
 * ends the threads.
 */
#include "channels_drain.h"

#include <algorithm>
#include <iterator>

#include "record_reader.h"

namespace kiv::testing {

ChannelsDrain::ChannelsDrain(processor::Channels& channels) : channels_(channels) {
  // Receives without a stop token: a drain takes everything until the channel is closed.
  threads_.emplace_back([this] {
    while (auto batch = channels_.ReqChan.Receive()) {
      // Decoded before the lock is taken, so the other threads and the waiters are not held up by
      // it.
      std::vector<data::Request> records = DecodeAll(*batch);
      std::lock_guard lock(mu_);
      // The clock is read once per batch: a batch of three records adds three equal times. Both
      // inserts happen under one lock, which keeps arrivals_ and records_ the same length.
      arrivals_.insert(arrivals_.end(), records.size(), Clock::now());
      records_.insert(records_.end(), std::make_move_iterator(records.begin()),
                      std::make_move_iterator(records.end()));
      changed_.notify_all();
    }
  });
  threads_.emplace_back([this] {
    while (auto e = channels_.ErrorChan.Receive()) {
      std::lock_guard lock(mu_);
      errors_.push_back(std::move(e->text));
      changed_.notify_all();
    }
  });
  threads_.emplace_back([this] {
    while (auto line = channels_.InfoChan.Receive()) {
      std::lock_guard lock(mu_);
      infos_.push_back(std::move(*line));
      changed_.notify_all();
    }
  });
}

ChannelsDrain::~ChannelsDrain() { Finish(); }

void ChannelsDrain::Finish() {
  // Must come before the clear: destroying a jthread joins it, and these loops ignore its stop
  // request, so on an open queue the join would never return.
  CloseChannels(channels_);
  threads_.clear();
}

std::vector<data::Request> ChannelsDrain::Records() {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<ChannelsDrain::Clock::time_point> ChannelsDrain::Arrivals() {
  std::lock_guard lock(mu_);
  return arrivals_;
}

std::vector<std::string> ChannelsDrain::Errors() {
  std::lock_guard lock(mu_);
  return errors_;
}

std::vector<std::string> ChannelsDrain::Infos() {
  std::lock_guard lock(mu_);
  return infos_;
}

void ChannelsDrain::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
  arrivals_.clear();
  errors_.clear();
  infos_.clear();
}

void CloseChannels(processor::Channels& channels) {
  channels.ReqChan.Close();
  channels.ErrorChan.Close();
  channels.InfoChan.Close();
}

bool ChannelsDrain::WaitUntil(const CountsPredicate& pred, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held, so it must not call Records(), Clear() or the other locking methods,
  // which would deadlock.
  return changed_.wait_for(lock, timeout,
                           [&] { return pred(records_.size(), errors_.size(), infos_.size()); });
}

bool ChannelsDrain::WaitForCounts(std::size_t records, std::size_t errors, std::size_t infos,
                                  std::chrono::milliseconds timeout) {
  return WaitUntil([&](std::size_t r, std::size_t e,
                       std::size_t i) { return r >= records && e >= errors && i >= infos; },
                   timeout);
}

bool ChannelsDrain::WaitForError(std::string_view part, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The condition is also checked before the first wait, so an error taken earlier counts too
  // unless Clear() came in between.
  return changed_.wait_for(lock, timeout, [&] {
    return std::ranges::any_of(
        errors_, [&](const std::string& e) { return e.find(part) != std::string::npos; });
  });
}

}  // namespace kiv::testing
