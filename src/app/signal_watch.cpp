#include "app/signal_watch.h"

#include <fmt/format.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace kiv::app {
namespace {

// SIGUSR2 is the watch's own wake-up: the destructor sends it so the thread ends at once.
constexpr int kWake = SIGUSR2;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kWake);
  return set;
}

}  // namespace

void SignalWatch::BlockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatch::SignalWatch(Logger& log, std::function<void()> onStop)
    : log_(log), onStop_(std::move(onStop)), thread_([this](std::stop_token s) { watch(s); }) {}

SignalWatch::~SignalWatch() {
  thread_.request_stop();
  pthread_kill(thread_.native_handle(), kWake);
}

void SignalWatch::watch(std::stop_token stop) {
  const sigset_t set = stopSignals();
  bool stopping = false;
  // A short wait so that the thread notices its own stop request when the process ends.
  const timespec wait{0, 200'000'000};
  while (!stop.stop_requested()) {
    const int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig <= 0 || sig == kWake) continue;
    if (stopping) {
      log_.Fatal(
          base::Error(fmt::format("Received SIG{} again, stopping at once", sigabbrev_np(sig))));
    }
    stopping = true;
    log_.Info(fmt::format("Received SIG{}, stopping: no new input, publishing what is queued",
                          sigabbrev_np(sig)));
    onStop_();
  }
}

}  // namespace kiv::app
