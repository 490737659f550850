/*
 * Starts a child with fork and execve, its output redirected to two files, and follows its end
 * through waitpid. Wait is the one place that reaps the child and sets status_; the destructor,
 * Signal and WaitForOutput rely on status_ to know that the pid is no longer theirs. There is no
 * locking, so calls on one object must not overlap.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "temp_dir.h"

extern char** environ;

namespace kiv::testing {
namespace {

// The pid keeps parallel test processes apart and the counter the files within one: the first
// child of process 812 gets kiv-proc-812-0.out and kiv-proc-812-1.err.
std::string outputPath(const char* kind) {
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          ("kiv-proc-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "." + kind))
      .string();
}

}  // namespace

Subprocess::Subprocess(const ProcessSpec& proc)
    : outPath_(outputPath("out")), errPath_(outputPath("err")) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    // Replaced names are dropped from the inherited list first, so that none appears twice. A name
    // in both env and unsetEnv ends up set, as env is added afterwards.
    bool drop = proc.env.count(key) > 0;
    for (const auto& u : proc.unsetEnv) drop = drop || u == key;
    if (!drop) envs.push_back(kv);
  }
  for (const auto& [k, v] : proc.env) envs.push_back(k + "=" + v);
  // These pointers refer into proc.argv and envs, which must not change before execve. Everything
  // is allocated before the fork, because the child of a threaded process may not rely on the
  // heap.
  std::vector<char*> argv, envp;
  for (const auto& a : proc.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The parent learns of a failure here only through Wait: 126 for the working directory, 127
    // for the program. _exit leaves out the exit handlers and stdio buffers inherited from the
    // test.
    if (!proc.cwd.empty() && chdir(proc.cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out);
  close(err);
}

Subprocess::~Subprocess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so even a zero timeout looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Subprocess::Signal(int sig) {
  if (!status_) kill(pid_, sig);
}

std::string Subprocess::Stdout() const { return ReadFile(outPath_); }
std::string Subprocess::Stderr() const { return ReadFile(errPath_); }

bool Subprocess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Stdout().find(text) != std::string::npos) return true;
    if (status_ || std::chrono::steady_clock::now() >= deadline) return false;
    // The child may have written the text between the search above and its end, so the file is
    // read once more.
    if (Wait(std::chrono::milliseconds(0))) {
      return Stdout().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ProcessResult Run(const ProcessSpec& proc, std::chrono::milliseconds timeout) {
  Subprocess p(proc);
  auto st = p.Wait(timeout);
  if (!st) {
    p.Signal(SIGKILL);
    st = p.Wait(std::chrono::seconds(10));
  }
  return {st.value_or(-1), p.Stdout(), p.Stderr()};
}

std::string BuildDir() {
  const char* d = std::getenv("KIV_BUILD_DIR");
  return d ? d : KIV_DEFAULT_BUILD_DIR;
}
std::string SourceDir() {
  const char* d = std::getenv("KIV_SOURCE_DIR");
  return d ? d : KIV_DEFAULT_SOURCE_DIR;
}
std::string KivBinary() { return BuildDir() + "/kiv"; }
std::string KivSubBinary() { return BuildDir() + "/kiv-sub"; }

}  // namespace kiv::testing
