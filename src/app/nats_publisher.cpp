#include "app/nats_publisher.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include "base/metrics.h"

namespace kiv::app {

NatsPublisher::NatsPublisher(const config::Config& config, Logger& log,
                             std::function<void(const base::Error&)> errorSink,
                             std::function<void(std::uint64_t)> countAttempt)
    : config_(config),
      log_(log),
      errorSink_(std::move(errorSink)),
      countAttempt_(std::move(countAttempt)),
      connection_(config, log),
      core_(config.NatsQueue, log) {
  if (config_.NatsJetStream) jetstream_ = std::make_unique<JetStreamPublisher>(config_.NatsQueue);
}

NatsPublisher::~NatsPublisher() {
  // The client calls back into the JetStream publisher until its connection is closed.
  if (jetstream_) connection_.Close();
}

std::span<const std::uint8_t> NatsPublisher::encode(const data::Request& record) {
  // The buffer only grows: after the first few records it fits every record to come.
  if (const std::size_t bound = record.MarshalBound(); buffer_.size() < bound) {
    buffer_.resize(bound);
  }
  return {buffer_.data(), record.MarshalTo(buffer_.data())};
}

bool NatsPublisher::publishOn(NatsLink& link, const data::Request& record) {
  const auto payload = encode(record);
  int s;
  for (;;) {
    // JetStream keeps the record for another try itself.
    s = jetstream_ ? jetstream_->Publish(link, payload) : core_.Publish(link.conn.get(), payload);
    if (s != NATS_DRAINING && s != NATS_CONNECTION_CLOSED) break;
    // The periodic reconnection replaced the connection and drains the old one: the record
    // goes on the new one (with JetStream it is held and sent there with the next record).
    auto next = connection_.Replacement(link);
    if (!next) break;
    link = std::move(next);
    if (jetstream_) return true;
  }
  if (s == NATS_OK) {
    base::Metrics::Get().Published.Add();
    return true;
  }
  // The client is reconnecting and its buffer is full: the core publisher has told it.
  if (s == NATS_INSUFFICIENT_BUFFER && !jetstream_) return true;
  const base::Error err(NatsErrorText(s));
  if (!jetstream_) base::Metrics::Get().LostPublishError.Add();
  errorSink_(err);
  const bool closed = s == NATS_CONNECTION_CLOSED;
  connection_.PublishFailed(link, err, closed);
  return !closed;
}

void NatsPublisher::PublishRequests(std::span<const data::Request> records) {
  // Only this task turns the state unavailable, and the watchdog replaces the connection only
  // after that, so the connection looked up stays the one to use until a publish finds it
  // closed (then every record looks the state up again) or finds it draining after the
  // periodic reconnection replaced it (publishOn moves on to the new one).
  NatsLink link;
  std::uint64_t attempts = 0;
  for (const data::Request& record : records) {
    if (!link && !(link = connection_.LinkOrRefuse())) continue;
    ++attempts;
    if (!publishOn(link, record)) link = {};
  }
  if (attempts > 0) countAttempt_(attempts);
}

base::Status NatsPublisher::CheckJetStream() {
  const NatsLink link = connection_.Current();
  if (!jetstream_ || !link) return {};
  return jetstream_->CheckStream(link.conn.get());
}

base::Status NatsPublisher::Flush(std::chrono::milliseconds timeout) {
  const NatsLink link = connection_.Current();
  if (!link) return {};
  if (!jetstream_) return core_.Flush(link.conn.get(), timeout);
  auto st = jetstream_->Complete(link, timeout);
  log_.Info(fmt::format("JetStream acknowledged {} records, {} of them already in the stream\n",
                        jetstream_->Acknowledged(), jetstream_->Duplicates()));
  return st;
}

}  // namespace kiv::app
