#pragma once
// LogWriter: writes numbered lines to a log on a task of its own, as a web server does: it
// keeps its descriptor whatever happens to the file's name, and only opens the name again
// when told to (the server's reopen after a rotation), or opens a new name each time, as a
// server writing date-named logs does. Each line tells which opening wrote it
// ("w <opening> <number>"), so that a test can check every line and the order within a file.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace kiv::testing {

class LogWriter {
 public:
  // Starts writing a line every period to path (created if missing).
  LogWriter(std::string path, std::chrono::milliseconds period)
      : LogWriter([path = std::move(path)](int) { return path; }, period) {}
  // The same, to the file name(opening) of each opening, the first one 0.
  LogWriter(std::function<std::string(int opening)> name, std::chrono::milliseconds period)
      : name_(std::move(name)),
        period_(period),
        fd_(open(0)),
        task_([this](std::stop_token s) { run(s); }) {}
  ~LogWriter() { Finish(); }
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // The next lines go to the file that has the name now (or the next name).
  void Reopen() { reopen_ = true; }

  // Stops writing; returns how many lines were written in all.
  int Finish() {
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
      ::close(fd_);
    }
    return written_;
  }

  static std::string Line(int opening, int number) {
    return "w " + std::to_string(opening) + " " + std::to_string(number);
  }

 private:
  int open(int opening) const {
    const std::string path = name_(opening);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    return fd;
  }

  void run(std::stop_token stop) {
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      if (reopen_.exchange(false)) {
        ::close(fd_);
        fd_ = open(++opening_);
      }
      const std::string line = Line(opening_, written_) + "\n";
      if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::abort();
      }
      ++written_;
      next += period_;
      std::this_thread::sleep_until(next);
    }
  }

  const std::function<std::string(int)> name_;
  const std::chrono::milliseconds period_;
  int fd_;
  int opening_ = 0;
  int written_ = 0;  // read by Finish after the task has been joined
  std::atomic<bool> reopen_{false};
  std::jthread task_;
};

}  // namespace kiv::testing
