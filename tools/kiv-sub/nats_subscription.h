#pragma once
// NatsSubscription: kiv-sub's connection and its subscription to the subject, made with the
// same settings as kiv (TLS with the CA file as the only trusted roots when one is named, user
// and password when both are set). Once Open has returned the server has seen the
// subscription, so nothing published from then on is missed. Owns the connection, the
// subscription and every message it hands out.

#include <nats/nats.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "sub_options.h"

namespace kiv::sub {

class NatsSubscription {
 public:
  struct MsgDeleter {
    void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
  };
  using Msg = std::unique_ptr<natsMsg, MsgDeleter>;

  enum class Outcome {
    kMessage,  // msg holds the next message
    kTimeout,  // none came in time
    kDropped,  // the client dropped messages that came faster than they were taken
  };
  struct Next {
    Outcome outcome;
    Msg msg;
    std::string detail;  // with kDropped: the client's text
  };

  // Connects and subscribes. Errors: "cannot create NATS options", "NATS settings: ...",
  // "connecting to NATS (<url>) failed: ...", "subscribing to \"<subject>\" failed: ...".
  static std::expected<std::unique_ptr<NatsSubscription>, base::Error> Open(
      const SubOptions& options);
  ~NatsSubscription();
  NatsSubscription(const NatsSubscription&) = delete;
  NatsSubscription& operator=(const NatsSubscription&) = delete;

  // Waits up to timeoutMillis for the next message; an error when receiving failed.
  std::expected<Next, base::Error> Receive(std::int64_t timeoutMillis);

  static std::string_view Payload(const Msg& msg) {
    return {natsMsg_GetData(msg.get()), static_cast<std::size_t>(natsMsg_GetDataLength(msg.get()))};
  }

 private:
  NatsSubscription() = default;
  natsOptions* options_ = nullptr;
  natsConnection* connection_ = nullptr;
  natsSubscription* subscription_ = nullptr;
};

}  // namespace kiv::sub
