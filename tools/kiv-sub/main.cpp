// kiv-sub: a consumer of kiv's subject. It subscribes with the same connection settings as
// kiv (TLS with the CA file as the only trusted roots when one is named, user and password
// when both are set), decodes every message as a Request and prints it as one JSON line on
// standard output, flushed at once so that a pipe sees each record as it comes. Everything
// else (readiness, undecodable messages, connection trouble) goes to standard error.
// Exit status: 0 after --count messages or on SIGINT/SIGTERM, 1 when connecting or
// subscribing fails, 2 for a command-line error.

#include <nats/nats.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "data/request.h"
#include "record_json.h"
#include "sub_options.h"

namespace {

using kiv::sub::SubOptions;

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted.store(true); }

// How long one wait for a message lasts, so that a signal is noticed soon after it arrives.
constexpr std::int64_t kPollMillis = 200;

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
struct ConnectionDeleter {
  void operator()(natsConnection* c) const { natsConnection_Destroy(c); }
};
struct SubscriptionDeleter {
  void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
};
struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using Msg = std::unique_ptr<natsMsg, MsgDeleter>;

// The client's status text, with its detailed last error when it has one.
std::string natsError(natsStatus s) {
  std::string text = natsStatus_GetText(s);
  natsStatus last;
  if (const char* detail = nats_GetLastError(&last); detail != nullptr && *detail != '\0') {
    text += std::string(": ") + detail;
  }
  return text;
}

int run(const SubOptions& opts) {
  natsOptions* raw = nullptr;
  if (natsOptions_Create(&raw) != NATS_OK) {
    std::fprintf(stderr, "kiv-sub: cannot create NATS options\n");
    return 1;
  }
  std::unique_ptr<natsOptions, OptionsDeleter> natsOpts(raw);
  natsStatus s = natsOptions_SetURL(natsOpts.get(), opts.natsUrl.c_str());
  if (s == NATS_OK && !opts.natsUser.empty() && !opts.natsPassword.empty()) {
    s = natsOptions_SetUserInfo(natsOpts.get(), opts.natsUser.c_str(), opts.natsPassword.c_str());
  }
  if (s == NATS_OK && !opts.natsCa.empty()) {
    s = natsOptions_SetSecure(natsOpts.get(), true);
    if (s == NATS_OK)
      s = natsOptions_LoadCATrustedCertificates(natsOpts.get(), opts.natsCa.c_str());
  }
  // Room for bursts: kiv publishes as fast as its source reads.
  if (s == NATS_OK) s = natsOptions_SetMaxPendingMsgs(natsOpts.get(), 1'000'000);
  if (s != NATS_OK) {
    std::fprintf(stderr, "kiv-sub: NATS settings: %s\n", natsError(s).c_str());
    return 1;
  }

  natsConnection* rawConn = nullptr;
  s = natsConnection_Connect(&rawConn, natsOpts.get());
  std::unique_ptr<natsConnection, ConnectionDeleter> conn(rawConn);
  if (s != NATS_OK) {
    std::fprintf(stderr, "kiv-sub: connecting to NATS (%s) failed: %s\n", opts.natsUrl.c_str(),
                 natsError(s).c_str());
    return 1;
  }
  natsSubscription* rawSub = nullptr;
  s = natsConnection_SubscribeSync(&rawSub, conn.get(), opts.natsQueue.c_str());
  std::unique_ptr<natsSubscription, SubscriptionDeleter> sub(rawSub);
  if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub.get(), -1, -1);
  // Once the server has seen the subscription, nothing published from now on is missed.
  if (s == NATS_OK) s = natsConnection_Flush(conn.get());
  if (s != NATS_OK) {
    std::fprintf(stderr, "kiv-sub: subscribing to \"%s\" failed: %s\n", opts.natsQueue.c_str(),
                 natsError(s).c_str());
    return 1;
  }
  std::fprintf(stderr, "kiv-sub: subscribed to \"%s\" at %s\n", opts.natsQueue.c_str(),
               opts.natsUrl.c_str());

  std::uint64_t received = 0;
  kiv::data::Request record;
  while (!interrupted.load() && (opts.count == 0 || received < opts.count)) {
    natsMsg* rawMsg = nullptr;
    s = natsSubscription_NextMsg(&rawMsg, sub.get(), kPollMillis);
    Msg msg(rawMsg);
    if (s == NATS_TIMEOUT) continue;
    if (s == NATS_SLOW_CONSUMER) {
      std::fprintf(stderr, "kiv-sub: messages were dropped: %s\n", natsError(s).c_str());
      continue;
    }
    if (s != NATS_OK) {
      std::fprintf(stderr, "kiv-sub: receiving failed: %s\n", natsError(s).c_str());
      return 1;
    }
    ++received;
    record.Reset();
    const auto decoded = record.Unmarshal(
        std::string_view(natsMsg_GetData(msg.get()), natsMsg_GetDataLength(msg.get())));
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
