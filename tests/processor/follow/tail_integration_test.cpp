// Following logs through the real program and a real nats-server: a stop publishes every line
// already taken, names that are no regular files neither block nor delay the stop, and every
// matching log is followed with tail-every-match.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "access_line.h"
#include "file_append.h"
#include "kiv_run.h"
#include "nats_server.h"
#include "subscriber.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

// The program's standard output as a named pipe that the test reads only when it wants to:
// while it does not, the pipe fills up and the program's logger waits, as with a terminal
// that is scrolled back or a log collector that has stalled.
class OutputPipe {
 public:
  explicit OutputPipe(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_);
    // Opened first, without waiting, so that the program's open for writing does not wait.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + path_);
  }
  ~OutputPipe() {
    if (drainer_.joinable()) drainer_.join();
    ::close(fd_);
  }

  // Runs proc with its standard output sent into the pipe.
  ProcessSpec Redirect(ProcessSpec proc) const {
    proc.argv.insert(proc.argv.begin(), {"/bin/sh", "-c", "exec \"$@\" > " + path_, "sh"});
    return proc;
  }

  // Reads until text has come, at most timeout.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text_.find(text) == std::string::npos) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return false;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        text_.append(buf, static_cast<std::size_t>(n));
      } else {
        std::this_thread::sleep_for(10ms);  // no writer yet: nothing to wait on
      }
    }
    return true;
  }

  // From now on reads everything, on a task of its own, until the program has ended.
  void Drain() {
    drainer_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 100);
        char buf[65536];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n == 0) return;  // every writer has gone
      }
    });
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string text_;
  std::thread drainer_;
};

// Waits until the count of records received stops growing (the pipeline has stalled) and
// returns it; 0 if it never did.
std::size_t waitForStall(Subscriber& sub) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::size_t last = sub.Count();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    const std::size_t now = sub.Count();
    if (now == last && now > 0) return now;
    last = now;
  }
  return 0;
}

// The stop comes while the program cannot log: the source waits to log a trace line, and
// behind it the line queue (1000 lines) is full. Every line already taken is published.
TEST(TailIntegrationTest, StopPublishesEveryQueuedLine) {
  constexpr int kLines = 20000;
  constexpr std::size_t kLineQueue = 1000;
  NatsServer server;
  Subscriber sub(server.Url(), "stopping");
  TempDir dir;
  const std::string log = dir.Write("access.log", "");
  OutputPipe out(dir.File("stdout"));
  Subprocess kiv(out.Redirect(KivSpec(
      dir, server, "stopping", {"--apache-log=" + log, "--live=false", "--trace", "--quiet"})));
  ASSERT_TRUE(out.WaitFor("new tail for " + log, 10s));
  for (int k = 0;; ++k) {
    ASSERT_LT(k, 40);
    const std::string probe = "probe-" + std::to_string(k);
    Append(log, probe + "\n");
    if (out.WaitFor("not matched): " + probe, 500ms)) break;
  }

  // Standard output is no longer read from here on.
  std::string text;
  for (int i = 0; i < kLines; ++i) text += AccessLine(i);
  Append(log, text);
  const std::size_t stalled = waitForStall(sub);
  ASSERT_GT(stalled, 0u);
  // The line in hand and the full line queue are still to come.
  ASSERT_LT(stalled + 1 + kLineQueue, static_cast<std::size_t>(kLines));

  kiv.Signal(SIGTERM);
  out.Drain();
  ASSERT_EQ(kiv.Wait(30s), 0) << kiv.Stderr();
  sub.WaitFor(stalled + 1 + kLineQueue, 10s);
  const auto records = sub.Records();
  EXPECT_GE(records.size(), stalled + 1 + kLineQueue);
  // From the first line on, without a gap or a repeat.
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].Url, "/n/" + std::to_string(i));
  }
}

// A named pipe and a folder newer than the log and matching the same pattern: the log is
// followed, and a stop ends the program at once.
TEST(TailIntegrationTest, PipesAndFoldersMatchingThePatternArePassedOver) {
  NatsServer server;
  Subscriber sub(server.Url(), "regular");
  TempDir dir;
  const std::string pattern = dir.File("*.log");
  const std::string log = dir.Write("z.log", "");
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), old, 0), 0);
  ASSERT_EQ(::mkfifo(dir.File("a.log").c_str(), 0644), 0);
  std::filesystem::create_directory(dir.File("b.log"));

  Subprocess kiv(KivSpec(dir, server, "regular", {"--apache-log=" + pattern, "--live=false"}));
  ASSERT_TRUE(kiv.WaitForOutput("new tail for " + pattern + ": " + log, 10s)) << kiv.Stdout();
  for (int k = 0;; ++k) {
    ASSERT_LT(k, 40) << kiv.Stdout();
    const std::string probe = "probe-" + std::to_string(k);
    Append(log, probe + "\n");
    if (kiv.WaitForOutput("not matched): " + probe, 500ms)) break;
  }
  Append(log, AccessLine(1));
  ASSERT_EQ(sub.WaitFor(1, 10s), 1u) << kiv.Stdout();
  EXPECT_EQ(sub.Records()[0].Url, "/n/1");

  const auto before = std::chrono::steady_clock::now();
  kiv.Signal(SIGTERM);
  EXPECT_EQ(kiv.Wait(10s), 0) << kiv.Stdout() << kiv.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

// KIV_TAIL_EVERY_MATCH: every log under the pattern is published, a named pipe and a folder
// beside them are passed over, and a stop ends the program at once.
TEST(TailIntegrationTest, EveryMatchingLogIsPublished) {
  NatsServer server;
  Subscriber sub(server.Url(), "every");
  TempDir dir;
  const std::string pattern = dir.File("*.log");
  for (const char* name : {"a.log", "b.log", "c.log"}) dir.Write(name, AccessLine(0));
  ASSERT_EQ(::mkfifo(dir.File("p.log").c_str(), 0644), 0);
  std::filesystem::create_directory(dir.File("d.log"));
  ProcessSpec run = KivSpec(dir, server, "every", {"--apache-log=" + pattern, "--live=false"});
  run.env["KIV_TAIL_EVERY_MATCH"] = "true";
  Subprocess kiv(run);
  ASSERT_TRUE(kiv.WaitForOutput("following 3 files that match " + pattern, 10s)) << kiv.Stdout();
  Append(dir.File("a.log"), AccessLine(1));
  Append(dir.File("b.log"), AccessLine(2));
  Append(dir.File("c.log"), AccessLine(3));
  dir.Write("e.log", AccessLine(4));
  ASSERT_EQ(sub.WaitFor(4, 10s), 4u) << kiv.Stdout();
  std::set<std::string> urls;
  for (const auto& r : sub.Records()) urls.insert(r.Url);
  EXPECT_EQ(urls, (std::set<std::string>{"/n/1", "/n/2", "/n/3", "/n/4"}));

  const auto before = std::chrono::steady_clock::now();
  kiv.Signal(SIGTERM);
  EXPECT_EQ(kiv.Wait(10s), 0) << kiv.Stdout() << kiv.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

}  // namespace
}  // namespace kiv::testing
