/*
 * Connects to a NATS server and gathers the payloads of one subject. The library's delivery thread
 * runs onMessage, which stores the raw bytes under mu_ and wakes WaitFor; decoding is left to
 * Records on the caller's thread. Teardown keeps an order: unsubscribe, wait for onComplete, then
 * destroy the subscription and the connection.
 */
#include "subscriber.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <stdexcept>

namespace kiv::testing {

Subscriber::Subscriber(const std::string& url, const std::string& subject,
                       SubscriberOptions options) {
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetMaxPendingMsgs(opts, 10'000'000);
  if (!options.caFile.empty()) {
    natsOptions_SetSecure(opts, true);
    natsOptions_LoadCATrustedCertificates(opts, options.caFile.c_str());
  }
  if (!options.user.empty()) {
    natsOptions_SetUserInfo(opts, options.user.c_str(), options.password.c_str());
  }
  natsStatus s = natsConnection_Connect(&conn_, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) throw std::runtime_error(std::string("subscriber: ") + natsStatus_GetText(s));
  s = natsConnection_Subscribe(&sub_, conn_, subject.c_str(), &Subscriber::onMessage, this);
  if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(sub_, &Subscriber::onComplete, this);
  // Negative limits mean no limit for this subscription, so a burst is not dropped while onMessage
  // is behind.
  if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub_, -1, -1);
  // The flush is a round trip, and the server handles a connection's requests in order, so its
  // reply means that the subscription has been processed.
  if (s == NATS_OK) s = natsConnection_Flush(conn_);
  if (s != NATS_OK) throw std::runtime_error(std::string("subscribe: ") + natsStatus_GetText(s));
}

Subscriber::~Subscriber() {
  if (sub_) {
    // The library may still be running onMessage on its delivery thread after the unsubscribe;
    // what it uses here lives until the library says the handler has returned for good.
    natsSubscription_Unsubscribe(sub_);
    std::unique_lock lock(mu_);
    handlerDone_.wait_for(lock, std::chrono::seconds(10), [&] { return complete_; });
    lock.unlock();
    natsSubscription_Destroy(sub_);
  }
  if (conn_) natsConnection_Destroy(conn_);
}

void Subscriber::onComplete(void* self) {
  auto* s = static_cast<Subscriber*>(self);
  std::lock_guard lock(s->mu_);
  s->complete_ = true;
  s->handlerDone_.notify_all();  // under the lock: the destructor cannot pass its wait before
}

void Subscriber::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
  auto* s = static_cast<Subscriber*>(self);
  {
    std::lock_guard lock(s->mu_);
    // The bytes are copied because the message is destroyed below; the explicit length keeps zero
    // bytes inside a payload.
    s->payloads_.emplace_back(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  }
  s->arrived_.notify_all();
  natsMsg_Destroy(msg);
}

// The count runs from construction, not from this call, so earlier messages satisfy it at once.
// The result can exceed n, and is below n only after a timeout.
std::size_t Subscriber::WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  arrived_.wait_for(lock, timeout, [&] { return payloads_.size() >= n; });
  return payloads_.size();
}

std::size_t Subscriber::Count() {
  std::lock_guard lock(mu_);
  return payloads_.size();
}

std::vector<std::string> Subscriber::Payloads() {
  std::lock_guard lock(mu_);
  return payloads_;
}

std::vector<data::Request> Subscriber::Records() {
  std::vector<data::Request> out;
  // Payloads hands out a copy, so decoding holds no lock and does not delay onMessage.
  for (const auto& p : Payloads()) {
    data::Request r;
    const auto st = r.Unmarshal(std::string_view(p));
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text);
    // Added even when decoding failed, so that indexes match those of Payloads.
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kiv::testing
