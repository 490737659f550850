/*
 * Three threads, one per channel, move what arrives into vectors under one mutex and signal a
 * shared condition variable, so a test can wait on counts while the source still runs.
 */
#include "drain.h"

namespace kiv::processor::testing {

Drain::Drain(Channels& channels) : channels_(channels) {
  threads_.emplace_back([this] {
    while (auto r = channels_.ReqChan.Receive()) {
      std::lock_guard lock(mu_);
      records_.push_back(std::move(*r));
      changed_.notify_all();
    }
  });
  threads_.emplace_back([this] {
    while (auto e = channels_.ErrorChan.Receive()) {
      std::lock_guard lock(mu_);
      errors_.push_back(e->text);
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

Drain::~Drain() { Finish(); }

void Drain::Finish() {
  // Close comes first: each loop ends only when Receive yields nothing, and clearing the jthreads
  // joins them. The destructor runs this again after an explicit Finish, so Close must tolerate a
  // second call.
  channels_.Close();
  threads_.clear();
}

std::vector<data::Request> Drain::Records() {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> Drain::Errors() {
  std::lock_guard lock(mu_);
  return errors_;
}

std::vector<std::string> Drain::Infos() {
  std::lock_guard lock(mu_);
  return infos_;
}

bool Drain::WaitUntil(const std::function<bool(std::size_t, std::size_t, std::size_t)>& pred,
                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held, so calling Records, Errors or Infos from it would deadlock.
  return changed_.wait_for(lock, timeout,
                           [&] { return pred(records_.size(), errors_.size(), infos_.size()); });
}

}  // namespace kiv::processor::testing
