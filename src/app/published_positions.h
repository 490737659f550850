#pragma once
// PublishedPositions: how far the records of each followed file are published, for the reports
// on Channels::Published (with state-dir). A file's published offset is the one just past the
// last record that is published together with every earlier record of the file; the records of
// one file come in order. What counts as published depends on the way of publishing:
//   core NATS  handed to the client (Handed) and then flushed: a flush that succeeded confirms
//              what had been handed before it began (Unconfirmed, then Confirm);
//   JetStream  acknowledged: the records of a batch wait for their acknowledgements (Expect),
//              which come in any order (Acknowledged); a file's published offset is the one of
//              its last record before the oldest that still waits.
// A record that is not published (refused, lost) stops its file before it for the rest of the
// run (Lost), so that a restart publishes it again rather than skip it. Records of no followed
// file (position.file 0) are left out everywhere.
//
// The publisher task calls Handed, Expect, Lost and EndBatch; the client's thread Acknowledged;
// the reporting task the rest. Handed only keeps the last position of a run of records of one
// file, for the lock and the lookup to come once per run rather than once per record; a run
// that was under way while LoseUnconfirmed ran is taken for lost too.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "data/request.h"

namespace kiv::app {

class PublishedPositions {
 public:
  using Report = std::vector<data::FilePosition>;

  // Core NATS: the client took the record at position.
  void Handed(const data::FilePosition& position);
  // JetStream: the records at these positions are about to be sent; each waits for its
  // acknowledgement.
  void Expect(std::span<const data::FilePosition> records);
  // The record at position was not published: its file's offset stays before it.
  void Lost(const data::FilePosition& position);
  // The end of a batch of the publisher task.
  void EndBatch();
  // JetStream: the stream acknowledged the record at position.
  void Acknowledged(const data::FilePosition& position);

  // Core NATS: whether records were handed over that no flush has confirmed yet.
  bool HandedUnconfirmed();
  // Core NATS: for each file, the last record handed over and not yet confirmed. A flush that
  // begins after this returned and succeeds confirms them (Confirm).
  Report Unconfirmed();
  void Confirm(std::span<const data::FilePosition> flushed);
  // Core NATS: records handed over may not have been sent after all (a connection ended with
  // them): every file with records not confirmed stays where it is.
  void LoseUnconfirmed();

  // Sends the report (every file with a published offset, and that offset) when it changed
  // since the last one sent. Never waits: a full queue gets it at the next call.
  void ReportTo(base::Channel<Report>& to);

 private:
  enum class Wait : std::uint8_t { kWaiting, kAcknowledged, kLost };
  struct Sent {
    std::uint64_t offset;
    Wait state;
  };
  struct File {
    std::uint64_t published = 0;  // 0: nothing published yet
    std::uint64_t handed = 0;     // core NATS: the last record the client took
    bool stopped = false;         // a record was not published: nothing after it is taken in
    std::deque<Sent> sent;        // JetStream: records waiting for acknowledgements, in order
  };

  // Records the run of handed records kept aside. The publisher task.
  void endRun();
  // Moves the file's published offset on past its acknowledged records. Under mu_.
  void advance(File& file);

  // The last handed position of the current run, and the count of LoseUnconfirmed when the
  // run began; the publisher task only.
  data::FilePosition run_;
  std::uint64_t runLosses_ = 0;

  std::mutex mu_;  // guards files_ and changed_; losses_ changes under it
  std::unordered_map<std::uint64_t, File> files_;
  bool changed_ = false;                  // a published offset moved since the last report sent
  std::atomic<std::uint64_t> losses_{0};  // calls of LoseUnconfirmed
};

}  // namespace kiv::app
