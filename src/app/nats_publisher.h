#pragma once
// NatsPublisher: the NATS side of the application, as App uses it. It holds the connection
// (NatsConnection: its making, availability, watchdog and periodic reconnection) and the one
// publisher that the configuration chooses: core NATS (CorePublisher) or, with nats-jetstream,
// JetStream (JetStreamPublisher). Records are encoded here (Request::MarshalTo into a reused
// buffer) and sent as the payload, subject NatsQueue, no reply subject.
//
// Every record that does not reach the client is counted on the metrics page as lost, by
// reason: refused while NATS is unavailable, refused by the client because its reconnect buffer
// is full, or failed by another publish error. The refusals of both kinds are logged for the
// first record and then for every 500th (counted since the connection was made, or since the
// buffer filled); other publish errors once per record. Losing and getting back the server is
// logged from the client's callbacks (NatsConnectionEvents).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "app/core_publisher.h"
#include "app/jetstream_publisher.h"
#include "app/logger.h"
#include "app/nats_connection.h"
#include "base/error.h"
#include "config/config.h"
#include "data/request.h"

namespace kiv::app {

class NatsPublisher {
 public:
  // config and log must outlive the publisher. errorSink receives each publish error (the
  // application's error queue); countAttempt(n) is told of n publish attempts made.
  NatsPublisher(const config::Config& config, Logger& log,
                std::function<void(const base::Error&)> errorSink,
                std::function<void(std::uint64_t)> countAttempt);
  ~NatsPublisher();

  base::Status connectToNATS() { return connection_.connectToNATS(); }
  void natsWatchdog(std::stop_token stop) { connection_.natsWatchdog(stop); }
  void reconnectToNATS(std::stop_token stop) { connection_.reconnectToNATS(stop); }
  // Publishes each record in order, or refuses it while NATS is unavailable; the connection
  // state is looked up once for the batch rather than once per record while nothing changes
  // it. The publisher task alone calls it.
  void PublishRequests(std::span<const data::Request> records);
  // With nats-jetstream: fails when no stream takes the subject.
  base::Status CheckJetStream();
  // Waits (at most timeout) until everything published so far has reached the server (with
  // nats-jetstream: until the stream has acknowledged it).
  base::Status Flush(std::chrono::milliseconds timeout);
  // Closes the connection if there is one.
  void Close() { connection_.Close(); }
  // The source has ended: publishing no longer waits at JetStream's bound on held records.
  void StopWaiting() {
    if (jetstream_) jetstream_->StopWaiting();
  }
  // Records held for JetStream (sent and unacknowledged, or to be sent again); 0 without it.
  std::size_t Held() const { return jetstream_ ? jetstream_->Held() : 0; }
  // Ends the watchdog's wait for errors.
  void CloseErrors() { connection_.CloseErrors(); }

 private:
  // Encodes and publishes one record on link, which moves on to the connection that replaced
  // it when the record meets the old one draining or closed. False when the connection was
  // found closed.
  bool publishOn(NatsLink& link, const data::Request& record);
  // The record's encoding, in buffer_.
  std::span<const std::uint8_t> encode(const data::Request& record);

  const config::Config& config_;
  Logger& log_;
  std::function<void(const base::Error&)> errorSink_;
  std::function<void(std::uint64_t)> countAttempt_;

  NatsConnection connection_;
  CorePublisher core_;                             // without nats-jetstream
  std::unique_ptr<JetStreamPublisher> jetstream_;  // with nats-jetstream only
  std::vector<std::uint8_t> buffer_;  // encoding buffer; used by the publisher task alone
};

}  // namespace kiv::app
