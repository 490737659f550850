#pragma once
// NatsPublisher: the NATS side of the application. It owns the publishing connection and the
// state around it (connection, availability flag, refusal counter, all under one lock) and the
// queue of publish errors that the watchdog reads.
//   connectToNATS   connect with the configured servers, credentials and TLS settings
//   PublishRequest  publish one record, or refuse it while NATS is unavailable
//   natsWatchdog    task body: logs distinct publish errors, reconnects after a close
//   reconnectToNATS task body: every ReconnectToNatsAfter, connects anew, publishes on the new
//                   connection from then on, and drains and closes the old one
// Records are encoded here (Request::MarshalTo into a reused buffer) and sent as the payload,
// subject NatsQueue, no reply subject.
//
// Every record that does not reach the client is counted on the metrics page as lost, by
// reason: refused while NATS is unavailable, refused by the client because its reconnect buffer
// is full, or failed by another publish error. The refusals of both kinds are logged for the
// first record and then for every 500th (counted since the connection was made, or since the
// buffer filled); other publish errors once per record. Losing and getting back the server is
// logged from the client's callbacks (NatsConnectionEvents).

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/jetstream_publishing.h"
#include "app/logger.h"
#include "base/channel.h"
#include "base/error.h"
#include "config/config.h"
#include "data/request.h"

typedef struct __natsConnection natsConnection;

namespace kiv::app {

// The client's error for a publish on a connection that has been closed.
inline constexpr const char* kConnectionClosed = "nats: connection closed";

class NatsPublisher {
 public:
  // config and log must outlive the publisher. errorSink receives each publish error (the
  // application's error queue); countAttempt(n) is told of n publish attempts made.
  NatsPublisher(const config::Config& config, Logger& log,
                std::function<void(const base::Error&)> errorSink,
                std::function<void(std::uint64_t)> countAttempt);
  ~NatsPublisher();

  base::Status connectToNATS();
  // Publishes the record, or refuses it with "nats at '%s' is not available".
  base::Status PublishRequest(const data::Request& record);
  // PublishRequest for each record in order, the results ignored; the connection state is
  // looked up once for the batch rather than once per record while nothing changes it.
  void PublishRequests(std::span<const data::Request> records);
  void natsWatchdog(std::stop_token stop);
  void reconnectToNATS(std::stop_token stop);
  // With nats-jetstream: fails when no stream takes the subject.
  base::Status CheckJetStream();
  // Waits (at most timeout) until everything published so far has reached the server (with
  // nats-jetstream: until the stream has acknowledged it).
  base::Status Flush(std::chrono::milliseconds timeout);
  // Closes the connection if there is one.
  void Close();
  // The source has ended: publishing no longer waits at JetStream's bound on held records.
  void StopWaiting() {
    if (jetstream_) jetstream_->StopWaiting();
  }
  // Records held for JetStream (sent and unacknowledged, or to be sent again); 0 without it.
  std::size_t Held() const { return jetstream_ ? jetstream_->Held() : 0; }
  // Ends the watchdog's wait for errors.
  void CloseErrors() { natsErrorChan_.Close(); }

  bool Available();

 private:
  std::shared_ptr<natsConnection> connection();
  // A new connection with the configured settings, or the client's error. *events is the
  // connection's id with NatsConnectionEvents.
  std::expected<std::shared_ptr<natsConnection>, base::Error> dial(std::uint64_t* events);
  // Publishes on conn from now on; returns the connection it replaces and that one's events id.
  std::pair<std::shared_ptr<natsConnection>, std::uint64_t> use(
      std::shared_ptr<natsConnection> conn, std::uint64_t events);
  // The connection to publish on, or null (the record counted as refused, the first and every
  // 500th logged) while NATS is unavailable.
  std::shared_ptr<natsConnection> connectionOrRefuse(base::Error* refused);
  // The connection that replaced conn since it was looked up, or null.
  std::shared_ptr<natsConnection> replacement(const std::shared_ptr<natsConnection>& conn);
  // Encodes and publishes one record on conn, which moves on to the connection that replaced
  // it when the record meets the old one draining or closed. False when the connection was
  // found closed.
  bool publishOn(std::shared_ptr<natsConnection>& conn, const data::Request& record);
  // Counts the record lost to a full reconnect buffer; logs the first and every 500th.
  void bufferFull();

  const config::Config& config_;
  Logger& log_;
  std::function<void(const base::Error&)> errorSink_;
  std::function<void(std::uint64_t)> countAttempt_;

  std::mutex mu_;  // guards natsEC_, natsECEvents_, natsISAvailable_, natsUnavailableCount_
  std::shared_ptr<natsConnection> natsEC_;
  std::uint64_t natsECEvents_ = 0;
  bool natsISAvailable_ = false;
  std::uint64_t natsUnavailableCount_ = 0;

  // Publish errors for the watchdog, sent by the publisher task alone, which never waits for
  // room in it.
  base::Channel<base::Error> natsErrorChan_{100};
  std::unique_ptr<JetStreamPublishing> jetstream_;  // with nats-jetstream only
  std::vector<std::uint8_t> buffer_;  // encoding buffer; used by the publisher task alone
  // Records lost in a row to a full reconnect buffer; used by the publisher task alone.
  std::uint64_t bufferFullRun_ = 0;
};

// The text of a NATS client status as the logs show it ("nats: connection closed").
std::string NatsErrorText(int status, std::string_view detail = {});

}  // namespace kiv::app
