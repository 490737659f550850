#pragma once
// JetStreamPublisher: the durable way of publishing (option nats-jetstream). Each record goes to
// the subject through JetStream and is kept by kiv until the stream acknowledges it: a publish
// or an acknowledgement that fails (timeout, no responders, a server change) puts the record
// back for another try, under the same message id, so the stream's duplicate window drops the
// copies that did arrive. At most kMaxPending records are unacknowledged at a time.
//
// Who owns a record's message (one owner at every moment):
//   - the publisher task, from its making in Publish until the client takes it
//     (js_PublishMsgAsync succeeds, and clears the caller's pointer);
//   - the client, while the message waits for its acknowledgement in the client's pending list;
//   - the client hands it back, and then the message is ours to destroy or keep, in one of two
//     ways: to the acknowledgement handler (OnAcknowledgement, the library's contract: the
//     handler's side destroys the message), which destroys it when acknowledged and moves it to
//     held_ when not; or in the pending list taken from the context (holdPending: when the
//     connection was replaced, at the stop, at the end), whose messages all go to held_;
//   - held_ (under mu_), until the publisher task takes them to send them again.
// MsgPtr is that ownership in the code: a message leaves one only by being moved, and is
// destroyed when its last owner lets it go.
//
// What kiv holds for JetStream (records sent and not yet acknowledged, and records waiting to
// be sent again) is bounded (JetStreamBound): at the bound, Publish waits until acknowledgements
// make room, so that while NATS is away the publisher takes no more records, the request queue
// fills and the sources wait (a followed file is its own buffer; a replay pauses) instead of
// kiv's memory growing with the outage. Once the source has ended, StopWaiting lets the last
// queued records through the bound, so that a stop is not held up by a server that is away.
//
// A record of a followed file has the message id "FILE:OFFSET" (its file number in 16 hex
// digits, the offset just past its line), the same in every run: a line published again after
// kiv was killed and resumed from its checkpoint is dropped by the stream's duplicate window.
// Other records have an id unique to the run and the record. With positions given, each
// acknowledgement of a record of a followed file is told to them.
//
// The JetStream context belongs to one connection; when the NatsLink given to Publish is of a
// later generation, the context is made anew there and the old one's pending records are sent
// again on the new connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/nats_connection.h"
#include "app/published_positions.h"
#include "base/error.h"
#include "data/request.h"

typedef struct __jsCtx jsCtx;
typedef struct __natsMsg natsMsg;

namespace kiv::app {

// The most records, and their payloads' bytes, that JetStream publishing holds at once.
struct JetStreamBound {
  std::size_t records = 50'000;
  std::size_t bytes = 16 * 1024 * 1024;
};

class JetStreamPublisher {
 public:
  static constexpr std::int64_t kMaxPending = 4096;

  // positions, if not null, must outlive the publisher.
  explicit JetStreamPublisher(std::string subject, JetStreamBound bound = {},
                              PublishedPositions* positions = nullptr);
  // Takes back what the context still waits on and destroys every message kiv holds. The
  // connection should be closed, or Complete have returned, first: the client must not call
  // back into a publisher that is gone.
  ~JetStreamPublisher();
  JetStreamPublisher(const JetStreamPublisher&) = delete;
  JetStreamPublisher& operator=(const JetStreamPublisher&) = delete;

  // Fails with "no JetStream stream takes the subject '%s'" when no stream on the server
  // stores what is published on the subject.
  base::Status CheckStream(natsConnection* conn) const;
  // Publishes a copy of the payload on link; the record is kept for a retry whatever happens.
  // Waits first while the bound is reached (until StopWaiting). Returns the status of the first
  // attempt (NATS_OK, or the client's error).
  int Publish(const NatsLink& link, std::span<const std::uint8_t> payload,
              const data::FilePosition& position = {});
  // From now on Publish does not wait at the bound. Any thread.
  void StopWaiting();
  // Records held now: sent and not yet acknowledged, or waiting to be sent again.
  std::size_t Held() const { return heldRecords_.load(std::memory_order_relaxed); }
  // Sends again what failed and waits (at most timeout) for every acknowledgement; fails with
  // "%d records were not acknowledged by JetStream" when some are still missing.
  base::Status Complete(const NatsLink& link, std::chrono::milliseconds timeout);

  // Called by the client, on its thread, with each published message handed back: counted and
  // destroyed when acknowledged, else held for another try.
  void OnAcknowledgement(natsMsg* msg, bool acknowledged, bool duplicate);

  std::uint64_t Acknowledged() const { return acknowledged_.load(std::memory_order_relaxed); }
  // Acknowledgements that said the stream already had the record (a re-send that was dropped).
  std::uint64_t Duplicates() const { return duplicates_.load(std::memory_order_relaxed); }

 private:
  struct MsgDeleter {
    void operator()(natsMsg* msg) const;
  };
  using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

  // The JetStream context of link's connection, made anew (and the old one's pending records
  // taken back for a retry) when the connection is of another generation.
  jsCtx* context(const NatsLink& link);
  // Gives msg to the client, or holds it for a retry. Waits while kMaxPending records are
  // unacknowledged and the connection is still open.
  int send(const NatsLink& link, MsgPtr msg);
  void resendHeld(const NatsLink& link);
  void hold(MsgPtr msg);
  // Takes back every message the context still waits on an acknowledgement for, and holds it.
  void holdPending();
  std::size_t unacknowledged();
  // Waits while a record of size bytes would take the held records past the bound, sending
  // the ones waiting for a retry again now and then.
  void waitForRoom(const NatsLink& link, std::size_t size);
  bool roomFor(std::size_t size) const;
  // Counts an acknowledged record as no longer held.
  void release(const natsMsg* msg);

  const std::string subject_;
  PublishedPositions* const positions_;
  const std::string idPrefix_;  // unique to this process run
  std::uint64_t sequence_ = 0;
  // The context and the generation of the connection it was made on; used by the publisher
  // task alone (and the destructor).
  jsCtx* js_ = nullptr;
  std::uint64_t contextGeneration_ = 0;
  std::atomic<std::uint64_t> acknowledged_{0};
  std::atomic<std::uint64_t> duplicates_{0};

  std::mutex mu_;  // guards held_
  std::vector<MsgPtr> held_;

  const JetStreamBound bound_;
  std::atomic<std::size_t> heldRecords_{0};
  std::atomic<std::size_t> heldBytes_{0};
  std::atomic<bool> stopWaiting_{false};
  std::atomic<bool> waiting_{false};  // the publisher waits for room (set under roomMu_)
  std::mutex roomMu_;                 // pairs with room_; guards nothing else
  std::condition_variable room_;
};

}  // namespace kiv::app
