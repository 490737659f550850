#include "app/core_publisher.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include "app/nats_connection.h"
#include "base/metrics.h"
#include "base/sleep.h"

namespace kiv::app {
namespace {

// A publish that fails because the connection broke under it is tried again this often, after
// this pause each, by when the client buffers it for the next server.
constexpr int kFailoverRetries = 3;
constexpr std::chrono::milliseconds kFailoverRetryPause{1};

bool failedByDisconnect(natsStatus s) {
  return s == NATS_IO_ERROR || s == NATS_CONNECTION_DISCONNECTED;
}

}  // namespace

CorePublisher::CorePublisher(std::string subject, Logger& log)
    : subject_(std::move(subject)), log_(log) {}

int CorePublisher::Publish(natsConnection* conn, std::span<const std::uint8_t> payload) {
  const auto publish = [&] {
    return natsConnection_Publish(conn, subject_.c_str(), payload.data(),
                                  static_cast<int>(payload.size()));
  };
  natsStatus s = publish();
  for (int retry = 0; retry < kFailoverRetries && failedByDisconnect(s); ++retry) {
    base::SleepFor(kFailoverRetryPause, {});
    s = publish();
  }
  if (s == NATS_OK) bufferFullRun_ = 0;
  return s;
}

void CorePublisher::LostToFullBuffer() {
  base::Metrics::Get().LostBufferFull.Add();
  const std::uint64_t n = ++bufferFullRun_;
  if (!RefusalLogged(n)) return;
  log_.Error(base::Error(fmt::format("{}; records lost while reconnecting: {}",
                                     NatsErrorText(NATS_INSUFFICIENT_BUFFER), n)));
}

base::Status CorePublisher::Flush(natsConnection* conn, std::chrono::milliseconds timeout) {
  const natsStatus s = natsConnection_FlushTimeout(conn, timeout.count());
  if (s != NATS_OK) return base::Fail(NatsErrorText(s));
  return {};
}

}  // namespace kiv::app
