#pragma once
// JetStreamPublishing: the durable way of publishing (option nats-jetstream). Each record goes to
// the subject through JetStream and is held by kiv until the stream acknowledges it: a publish
// or an acknowledgement that fails (timeout, no responders, a server change) puts the record
// back for another try, under the same message id, so the stream's duplicate window drops the
// copies that did arrive. At most kMaxPending records are unacknowledged at a time.
//
// What kiv holds for JetStream (records sent and not yet acknowledged, and records waiting to
// be sent again) is bounded (JetStreamBound): at the bound, Publish waits until acknowledgements
// make room, so that while NATS is away the publisher takes no more records, the request queue
// fills and the sources wait (a followed file is its own buffer; a replay pauses) instead of
// kiv's memory growing with the outage. Once the source has ended, StopWaiting lets the last
// queued records through the bound, so that a stop is not held up by a server that is away.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

typedef struct __natsConnection natsConnection;
typedef struct __jsCtx jsCtx;
typedef struct __natsMsg natsMsg;

namespace kiv::app {

// The most records, and their payloads' bytes, that JetStream publishing holds at once.
struct JetStreamBound {
  std::size_t records = 50'000;
  std::size_t bytes = 16 * 1024 * 1024;
};

class JetStreamPublishing {
 public:
  static constexpr std::int64_t kMaxPending = 4096;

  explicit JetStreamPublishing(std::string subject, JetStreamBound bound = {});
  ~JetStreamPublishing();
  JetStreamPublishing(const JetStreamPublishing&) = delete;
  JetStreamPublishing& operator=(const JetStreamPublishing&) = delete;

  // Fails with "no JetStream stream takes the subject '%s'" when no stream on the server
  // stores what is published on the subject.
  base::Status CheckStream(natsConnection* conn) const;
  // Publishes a copy of the payload on conn; the record is held for a retry whatever happens.
  // Waits first while the bound is reached (until StopWaiting). Returns the status of the first
  // attempt (NATS_OK, or the client's error).
  int Publish(natsConnection* conn, const std::uint8_t* data, std::size_t size);
  // From now on Publish does not wait at the bound. Any thread.
  void StopWaiting();
  // Records held now: sent and not yet acknowledged, or waiting to be sent again.
  std::size_t Held() const { return heldRecords_.load(std::memory_order_relaxed); }
  // Sends again what failed and waits (at most timeout) for every acknowledgement; fails with
  // "%d records were not acknowledged by JetStream" when some are still missing.
  base::Status Complete(natsConnection* conn, std::chrono::milliseconds timeout);

  // Called by the client for each published record: counted when acknowledged, else held.
  void OnAcknowledgement(natsMsg* msg, bool acknowledged, bool duplicate);

  std::uint64_t Acknowledged() const { return acknowledged_.load(std::memory_order_relaxed); }
  // Acknowledgements that said the stream already had the record (a re-send that was dropped).
  std::uint64_t Duplicates() const { return duplicates_.load(std::memory_order_relaxed); }

 private:
  // The JetStream context of conn, made anew (and the old one's pending records taken over for
  // a retry) when the connection has been replaced.
  jsCtx* context(natsConnection* conn);
  // Sends msg, which then belongs to the client, or keeps it for a retry. Waits while
  // kMaxPending records are unacknowledged and the connection is still open.
  int send(natsConnection* conn, natsMsg* msg);
  void resendHeld(natsConnection* conn);
  void hold(natsMsg* msg);
  // Holds every record the context still waits on an acknowledgement for.
  void holdPending();
  std::size_t unacknowledged();
  // Waits while a record of size bytes would take the held records past the bound, sending
  // the ones waiting for a retry again now and then.
  void waitForRoom(natsConnection* conn, std::size_t size);
  bool roomFor(std::size_t size) const;
  // Counts a record that is no longer held (acknowledged, or dropped at the end).
  void release(natsMsg* msg);

  const std::string subject_;
  const std::string idPrefix_;  // unique to this process run
  std::uint64_t sequence_ = 0;
  natsConnection* contextConn_ = nullptr;
  jsCtx* js_ = nullptr;
  std::atomic<std::uint64_t> acknowledged_{0};
  std::atomic<std::uint64_t> duplicates_{0};

  std::mutex mu_;  // guards held_
  std::vector<natsMsg*> held_;

  const JetStreamBound bound_;
  std::atomic<std::size_t> heldRecords_{0};
  std::atomic<std::size_t> heldBytes_{0};
  std::atomic<bool> stopWaiting_{false};
  std::atomic<bool> waiting_{false};  // the publisher waits for room (set under roomMu_)
  std::mutex roomMu_;                 // pairs with room_; guards nothing else
  std::condition_variable room_;
};

}  // namespace kiv::app
