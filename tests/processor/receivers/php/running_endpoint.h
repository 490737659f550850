#pragma once
// A PhpLogCapture serving on a free loopback port inside the test, with its own Channels: the
// test takes the records from ReqChan itself (Records reads them one by one); the information lines
// are collected here. The destructor requests the stop and waits until Process has returned.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "processor/channels.h"
#include "processor/receivers/php/php_log_capture.h"
#include "record_reader.h"

namespace kiv::testing {

class RunningEndpoint {
 public:
  explicit RunningEndpoint(processor::PhpServerOptions options = {}, bool trace = false);
  ~RunningEndpoint();

  int Port() const { return port_; }
  processor::Channels& Channels() { return channels_; }
  RecordReader& Records() { return records_; }
  // Requests the stop and waits until Process has returned; its result.
  base::Status Stop();
  // Waits until an information line containing text arrived; false at the timeout.
  bool WaitForInfo(const std::string& text, std::chrono::milliseconds timeout);
  std::vector<std::string> Info();

 private:
  config::Config config_;
  processor::Channels channels_;
  RecordReader records_{channels_.ReqChan};
  int port_ = 0;
  std::optional<processor::PhpLogCapture> capture_;
  std::mutex mu_;  // guards info_ and result_
  std::condition_variable changed_;
  std::vector<std::string> info_;
  std::optional<base::Status> result_;
  std::jthread infoReader_;
  std::jthread process_;
};

}  // namespace kiv::testing
