#pragma once
// Test harness for the log sources: drains the three queues of a Channels from threads,
// keeps what arrives, lets a test wait for a condition with a deadline, and appends lines to
// a followed file until the source shows it reads them.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/request.h"
#include "processor/channels.h"

namespace kiv::processor {

class SourceHarness {
 public:
  explicit SourceHarness(Channels& channels) : channels_(channels) {
    threads_.emplace_back([this](std::stop_token stop) {
      while (auto r = channels_.ReqChan.Receive(stop)) add(records_, std::move(*r));
    });
    threads_.emplace_back([this](std::stop_token stop) {
      while (auto e = channels_.ErrorChan.Receive(stop)) add(errors_, std::move(e->text));
    });
    threads_.emplace_back([this](std::stop_token stop) {
      while (auto i = channels_.InfoChan.Receive(stop)) add(infos_, std::move(*i));
    });
  }
  ~SourceHarness() { Finish(); }

  // Closes the queues and waits until everything sent has been taken.
  void Finish() {
    channels_.Close();
    threads_.clear();
  }

  // Waits until pred() holds (checked under the harness's lock) or the timeout passes.
  bool WaitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, pred);
  }
  bool WaitForCounts(std::size_t records, std::size_t errors, std::size_t infos = 0) {
    return WaitUntil([&] {
      return records_.size() >= records && errors_.size() >= errors && infos_.size() >= infos;
    });
  }

  std::vector<data::Request> Records() { return get(records_); }
  std::vector<std::string> Errors() { return get(errors_); }
  std::vector<std::string> Infos() { return get(infos_); }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
    errors_.clear();
    infos_.clear();
  }

  // Probes the followed file (ProbeUntilFollowed below) with the source's errors as the
  // sign, then forgets everything received so far.
  bool WaitUntilFollowed(const std::string& path) {
    const bool followed = ProbeUntilFollowed(path, [&](const std::string& probe) {
      return WaitUntil(
          [&] {
            for (const auto& e : errors_) {
              if (e.find("'" + probe + "'") != std::string::npos) return true;
            }
            return false;
          },
          std::chrono::milliseconds(300));
    });
    Clear();
    return followed;
  }

  // Appends numbered probe lines ("probe-1", ...), which a source rejects with an error that
  // quotes them, until seen(probe) reports the latest one: the source then follows the file,
  // and every earlier probe was either lost (written before following began) or reported.
  static bool ProbeUntilFollowed(const std::string& path,
                                 const std::function<bool(const std::string&)>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
      const std::string probe = "probe-" + std::to_string(n);
      Append(path, probe + "\n");
      if (seen(probe)) return true;
    }
    return false;
  }

  static void Append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
  }

 private:
  template <typename T>
  void add(std::vector<T>& to, T value) {
    std::lock_guard lock(mu_);
    to.push_back(std::move(value));
    changed_.notify_all();
  }
  template <typename T>
  std::vector<T> get(const std::vector<T>& from) {
    std::lock_guard lock(mu_);
    return from;
  }

  Channels& channels_;
  std::mutex mu_;  // guards records_, errors_, infos_
  std::condition_variable changed_;
  std::vector<data::Request> records_;
  std::vector<std::string> errors_;
  std::vector<std::string> infos_;
  std::vector<std::jthread> threads_;
};

}  // namespace kiv::processor
