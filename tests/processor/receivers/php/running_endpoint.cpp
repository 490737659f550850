/*
 * Runs a capture on a loopback port in one thread, while a second thread moves its information
 * lines into info_. Both threads signal changed_ under mu_, which lets the constructor wait for
 * the listening line before a test connects.
 */
#include "running_endpoint.h"

#include <gtest/gtest.h>

#include "nats_server.h"

namespace kiv::testing {

using namespace std::chrono_literals;

RunningEndpoint::RunningEndpoint(processor::PhpServerOptions options, bool trace) {
  config_.Trace = trace;
  port_ = FreePort();
  capture_.emplace("127.0.0.1:" + std::to_string(port_), options);
  infoReader_ = std::jthread([this] {
    while (auto line = channels_.InfoChan.Receive()) {
      std::lock_guard lock(mu_);
      info_.push_back(*line);
      changed_.notify_all();
    }
  });
  process_ = std::jthread([this] {
    // Process runs without mu_ held; otherwise the reader and WaitForInfo would block until it
    // returned.
    base::Status st = capture_->Process(config_, channels_);
    std::lock_guard lock(mu_);
    result_ = st;
    changed_.notify_all();
  });
  if (!WaitForInfo("PHP endpoint listening on 127.0.0.1:" + std::to_string(port_), 10s)) {
    ADD_FAILURE() << "the endpoint did not start listening";
  }
}

RunningEndpoint::~RunningEndpoint() {
  Stop();
  // The reader's loop ends only when Receive gives nothing, and its thread is joined when the
  // members are destroyed.
  channels_.InfoChan.Close();
}

base::Status RunningEndpoint::Stop() {
  channels_.Stop.request_stop();
  if (process_.joinable()) process_.join();
  std::lock_guard lock(mu_);
  return result_.value_or(base::Fail("Process did not return"));
}

bool RunningEndpoint::WaitForInfo(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  bool found = false;
  changed_.wait_for(lock, timeout, [&] {
    for (const std::string& line : info_) {
      if (line.find(text) != std::string::npos) found = true;
    }
    // A Process that has already returned also ends the wait, so a failed start does not use up
    // the timeout.
    return found || result_.has_value();
  });
  return found;
}

std::vector<std::string> RunningEndpoint::Info() {
  std::lock_guard lock(mu_);
  return info_;
}

}  // namespace kiv::testing
