#pragma once
// NatsPublisher: the NATS side of the application, as App uses it. It holds the connection
// (NatsConnection: its making, availability, watchdog and periodic reconnection) and the one
// publisher that the configuration chooses: core NATS (CorePublisher) or, with nats-jetstream,
// JetStream (JetStreamPublisher). Records come encoded (the sources encode them); each record's
// bytes are the payload as they are, subject NatsQueue, no reply subject.
//
// Every record that does not reach the client is counted on the metrics page as lost, by
// reason: refused while NATS is unavailable, refused by the client because its reconnect buffer
// is full, or failed by another publish error. The refusals of both kinds are logged for the
// first record and then for every 500th (counted since the connection was made, or since the
// buffer filled); other publish errors once per record. Losing and getting back the server is
// logged from the client's callbacks (NatsConnectionEvents).
//
// With state-dir, it keeps how far each followed file is published (PublishedPositions) and
// reports it on Channels::Published; with core NATS it flushes, at most once a second, what was
// handed to the client since, for that to count. And with core NATS, the records of a source
// that can wait (all but live capture) wait for NATS instead of being refused or lost while NATS
// is unavailable or the client's reconnect buffer is full: the request queue fills and the
// source waits (a followed file is its own buffer, a replay pauses). The client then never gives
// a lost server up, nor what its buffer holds. Once the source has ended (StopWaiting), refusal
// and loss are back, and a file's position does not move past a record that was not published.

#include <atomic>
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
#include "app/published_positions.h"
#include "base/channel.h"
#include "base/error.h"
#include "config/config.h"
#include "data/encoded_records.h"
#include "data/request.h"

namespace kiv::app {

class NatsPublisher {
 public:
  // config and log must outlive the publisher. errorSink receives each publish error (the
  // application's error queue); countAttempt(n) is told of n publish attempts made.
  // sourceCanWait: the source's records can wait for NATS (it is not live capture).
  NatsPublisher(const config::Config& config, Logger& log,
                std::function<void(const base::Error&)> errorSink,
                std::function<void(std::uint64_t)> countAttempt, bool sourceCanWait = false);
  ~NatsPublisher();

  base::Status connectToNATS() { return connection_.connectToNATS(); }
  void natsWatchdog(std::stop_token stop) { connection_.natsWatchdog(stop); }
  void reconnectToNATS(std::stop_token stop) { connection_.reconnectToNATS(stop); }
  // Publishes each record in order, or refuses it while NATS is unavailable; the connection
  // state is looked up once for the batch rather than once per record while nothing changes
  // it. The publisher task alone calls it.
  void PublishRecords(const data::EncodedRecords& records);
  // With nats-jetstream: fails when no stream takes the subject.
  base::Status CheckJetStream();
  // Waits (at most timeout) until everything published so far has reached the server (with
  // nats-jetstream: until the stream has acknowledged it).
  base::Status Flush(std::chrono::milliseconds timeout);
  // With state-dir: sends how far each followed file is published to `to` when that changed,
  // without waiting. With core NATS and flushFirst, what was handed to the client since the last
  // time is flushed first, so that it counts. The task that reports once a second calls it, and
  // the stop after Flush.
  void ReportPublished(base::Channel<std::vector<data::FilePosition>>& to, bool flushFirst);
  // Closes the connection if there is one.
  void Close() { connection_.Close(); }
  // The source has ended: records no longer wait for NATS, nor at JetStream's bound.
  void StopWaiting();
  // Records held for JetStream (sent and unacknowledged, or to be sent again); 0 without it.
  std::size_t Held() const { return jetstream_ ? jetstream_->Held() : 0; }
  // Ends the watchdog's wait for errors.
  void CloseErrors() { connection_.CloseErrors(); }

 private:
  // Publishes one encoded record on link, which moves on to the connection that replaced it
  // when the record meets the old one draining or closed, and is emptied when the connection
  // was found closed. False when the record is lost. taken counts the records the client took.
  bool publishOn(NatsLink& link, std::span<const std::uint8_t> payload,
                 const data::FilePosition& position, std::uint64_t& taken);
  // A publish failed with status s and does not wait: the record is lost (JetStream: held) and
  // the error told. Returns publishOn's answer.
  bool failed(NatsLink& link, int s);
  // Whether records wait for NATS now.
  bool waits() const { return waitForNats_.load(std::memory_order_relaxed); }
  // The connection to publish on: while records wait, once NATS is available; otherwise the
  // connection, or nothing (the record refused) while NATS is unavailable.
  NatsLink nextLink();
  // Core NATS: flushes the connection. With state-dir, what had been handed to the client
  // before counts as published once the flush succeeded and every connection replaced before
  // has sent what it held.
  base::Status flushCore(std::chrono::milliseconds timeout);

  const config::Config& config_;
  Logger& log_;
  std::function<void(const base::Error&)> errorSink_;
  std::function<void(std::uint64_t)> countAttempt_;

  // Core NATS with state-dir and a source that can wait, until StopWaiting.
  std::atomic<bool> waitForNats_;
  std::unique_ptr<PublishedPositions> positions_;  // with state-dir only
  // ReplacedConnections().lost as flushCore last saw it; used by the reporting task (and by
  // the stop, after that task).
  std::uint64_t lostSeen_ = 0;
  NatsConnection connection_;
  CorePublisher core_;                             // without nats-jetstream
  std::unique_ptr<JetStreamPublisher> jetstream_;  // with nats-jetstream only
};

}  // namespace kiv::app
