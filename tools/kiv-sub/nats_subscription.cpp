/*
 * Wraps the NATS C client in an object that opens one synchronous subscription and hands out its
 * messages one at a time. Open fills the three handles in the order options, connection,
 * subscription, and the destructor releases them in reverse. Client status codes become either an
 * Outcome the caller can continue from or an Error.
 */
#include "nats_subscription.h"

#include <fmt/format.h>

#include <string>

namespace kiv::sub {
namespace {

// The client's status text, with its detailed last error when it has one.
std::string natsError(natsStatus s) {
  // The client keeps its last error per thread, so this must run on the thread of the failed call
  // and before another client call replaces the detail.
  std::string text = natsStatus_GetText(s);
  natsStatus last;
  if (const char* detail = nats_GetLastError(&last); detail != nullptr && *detail != '\0') {
    text += std::string(": ") + detail;
  }
  return text;
}

}  // namespace

// Also runs when Open fails part way, with the handles it had not reached still null.
NatsSubscription::~NatsSubscription() {
  natsSubscription_Destroy(subscription_);
  natsConnection_Destroy(connection_);
  natsOptions_Destroy(options_);
}

std::expected<std::unique_ptr<NatsSubscription>, base::Error> NatsSubscription::Open(
    const SubOptions& opts) {
  std::unique_ptr<NatsSubscription> self(new NatsSubscription());
  if (natsOptions_Create(&self->options_) != NATS_OK) {
    return base::Fail("cannot create NATS options");
  }
  natsOptions* o = self->options_;
  // From here s carries the first failure: each later setting is skipped once it is not NATS_OK,
  // so the check below reports the step that failed.
  natsStatus s = natsOptions_SetURL(o, opts.natsUrl.c_str());
  if (s == NATS_OK && !opts.natsUser.empty() && !opts.natsPassword.empty()) {
    s = natsOptions_SetUserInfo(o, opts.natsUser.c_str(), opts.natsPassword.c_str());
  }
  if (s == NATS_OK && !opts.natsCa.empty()) {
    s = natsOptions_SetSecure(o, true);
    if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(o, opts.natsCa.c_str());
  }
  // Room for bursts: kiv publishes as fast as its source reads.
  if (s == NATS_OK) s = natsOptions_SetMaxPendingMsgs(o, 1'000'000);
  if (s != NATS_OK) return base::Fail("NATS settings: " + natsError(s));

  s = natsConnection_Connect(&self->connection_, o);
  if (s != NATS_OK) {
    return base::Fail(
        fmt::format("connecting to NATS ({}) failed: {}", opts.natsUrl, natsError(s)));
  }
  s = natsConnection_SubscribeSync(&self->subscription_, self->connection_, opts.natsQueue.c_str());
  // -1 lifts both the message and the byte limit for this subscription, so a backlog is held in
  // memory instead of being cut at the count set in the options.
  if (s == NATS_OK) s = natsSubscription_SetPendingLimits(self->subscription_, -1, -1);
  // The flush waits for the server's reply, which comes after it has processed the subscribe;
  // without it Open could return with the request still on its way.
  if (s == NATS_OK) s = natsConnection_Flush(self->connection_);
  if (s != NATS_OK) {
    return base::Fail(
        fmt::format("subscribing to \"{}\" failed: {}", opts.natsQueue, natsError(s)));
  }
  return self;
}

std::expected<NatsSubscription::Next, base::Error> NatsSubscription::Receive(
    std::int64_t timeoutMillis) {
  natsMsg* raw = nullptr;
  const natsStatus s = natsSubscription_NextMsg(&raw, subscription_, timeoutMillis);
  // Takes ownership before the status is looked at, so every return path releases the message.
  Msg msg(raw);
  if (s == NATS_OK) return Next{Outcome::kMessage, std::move(msg), ""};
  if (s == NATS_TIMEOUT) return Next{Outcome::kTimeout, nullptr, ""};
  if (s == NATS_SLOW_CONSUMER) return Next{Outcome::kDropped, nullptr, natsError(s)};
  return base::Fail("receiving failed: " + natsError(s));
}

}  // namespace kiv::sub
