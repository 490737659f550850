// kiv-sub: a consumer of kiv's subject. It subscribes with the same connection settings as
// kiv (NatsSubscription), decodes every message as a Request and prints it as one JSON line on
// standard output, flushed at once so that a pipe sees each record as it comes; with --top it
// shows a live view of the traffic instead (top_mode.h). Everything else (readiness,
// undecodable messages, connection trouble) goes to standard error.
// Exit status: 0 after --count messages, on q in the live view or on SIGINT/SIGTERM, 1 when
// connecting, subscribing or receiving fails, 2 for a command-line error.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/request.h"
#include "nats_subscription.h"
#include "record_json.h"
#include "sub_options.h"
#include "top_mode.h"

namespace {

using kiv::sub::NatsSubscription;
using kiv::sub::SubOptions;

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted.store(true); }

// How long one wait for a message lasts, so that a signal is noticed soon after it arrives.
constexpr std::int64_t kPollMillis = 200;

int printRecords(const SubOptions& opts, NatsSubscription& subscription) {
  std::uint64_t received = 0;
  kiv::data::Request record;
  while (!interrupted.load() && (opts.count == 0 || received < opts.count)) {
    auto next = subscription.Receive(kPollMillis);
    if (!next) {
      std::fprintf(stderr, "kiv-sub: %s\n", next.error().Text().c_str());
      return 1;
    }
    if (next->outcome == NatsSubscription::Outcome::kTimeout) continue;
    if (next->outcome == NatsSubscription::Outcome::kDropped) {
      std::fprintf(stderr, "kiv-sub: messages were dropped: %s\n", next->detail.c_str());
      continue;
    }
    ++received;
    record.Reset();
    const auto decoded = record.Unmarshal(NatsSubscription::Payload(next->msg));
    if (!decoded) {
      std::fprintf(stderr, "kiv-sub: message %llu does not decode: %s\n",
                   static_cast<unsigned long long>(received), decoded.error().text.c_str());
      continue;
    }
    const std::string line = kiv::sub::RecordJson(record) + '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}

int run(const SubOptions& opts) {
  auto subscription = NatsSubscription::Open(opts);
  if (!subscription) {
    std::fprintf(stderr, "kiv-sub: %s\n", subscription.error().Text().c_str());
    return 1;
  }
  std::fprintf(stderr, "kiv-sub: subscribed to \"%s\" at %s\n", opts.natsQueue.c_str(),
               opts.natsUrl.c_str());
  if (opts.top) return kiv::sub::RunTop(opts, **subscription, interrupted);
  return printRecords(opts, **subscription);
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = kiv::sub::ParseSubOptions(std::vector<std::string>(argv + 1, argv + argc),
                                        [](const char* name) { return std::getenv(name); });
  if (!opts) {
    std::fprintf(stderr, "kiv-sub: %s\n%s", opts.error().text.c_str(), kiv::sub::Usage().c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(kiv::sub::Usage().c_str(), stdout);
    return 0;
  }

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const int status = run(*opts);
  nats_Close();
  return status;
}
