#pragma once
// Runs a program as a child process with its own arguments, environment additions and working
// directory; its standard output and error go to files that the test can read at any time.
// The destructor kills the child if it still runs.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv::testing {

struct ProcessSpec {
  std::vector<std::string> argv;           // argv[0] is the program path
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  std::vector<std::string> unsetEnv;       // removed from the environment
  std::string cwd;                         // empty: the test's working directory
};

class Subprocess {
 public:
  explicit Subprocess(const ProcessSpec& proc);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits for the child to end; its exit status (128+signal if killed), or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the standard output contains text; false at the timeout or if the child ended
  // without writing it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

// Runs to completion (bounded by timeout; killed after it) and returns {status, stdout, stderr}.
struct ProcessResult {
  int status = -1;
  std::string out, err;
};
ProcessResult Run(const ProcessSpec& proc,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Paths of the binaries under test, from the build folder that ctest passes in.
std::string BuildDir();
std::string SourceDir();
std::string KivBinary();
std::string KivSubBinary();

}  // namespace kiv::testing
