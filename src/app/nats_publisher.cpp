#include "app/nats_publisher.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include "base/metrics.h"

namespace kiv::app {
namespace {

// How often a record that waits for NATS looks again, unless woken first (a connection made,
// the client back at a server, the stop).
constexpr std::chrono::milliseconds kWaitRetry{100};
// The longest the flush before a report of published positions waits for the server; a flush
// that does not finish in time is tried again at the next report.
constexpr std::chrono::seconds kReportFlushTimeout{5};

}  // namespace

NatsPublisher::NatsPublisher(const config::Config& config, Logger& log,
                             std::function<void(const base::Error&)> errorSink,
                             std::function<void(std::uint64_t)> countAttempt, bool sourceCanWait)
    : config_(config),
      log_(log),
      errorSink_(std::move(errorSink)),
      countAttempt_(std::move(countAttempt)),
      waitForNats_(!config.NatsJetStream && !config.StateDir.empty() && sourceCanWait),
      positions_(config.StateDir.empty() ? nullptr : std::make_unique<PublishedPositions>()),
      connection_(config, log, /*keepReconnecting=*/waitForNats_.load()),
      core_(config.NatsQueue, log) {
  if (config_.NatsJetStream) {
    jetstream_ =
        std::make_unique<JetStreamPublisher>(config_.NatsQueue, JetStreamBound{}, positions_.get());
  }
}

NatsPublisher::~NatsPublisher() {
  // The client calls back into the JetStream publisher until its connection is closed.
  if (jetstream_) connection_.Close();
}

void NatsPublisher::StopWaiting() {
  waitForNats_ = false;
  connection_.Wake();
  if (jetstream_) jetstream_->StopWaiting();
}

NatsLink NatsPublisher::nextLink() {
  while (waits()) {
    if (NatsLink link = connection_.Link()) return link;
    connection_.AwaitChange(kWaitRetry);
  }
  return connection_.LinkOrRefuse();
}

bool NatsPublisher::publishOn(NatsLink& link, std::span<const std::uint8_t> payload,
                              const data::FilePosition& position, std::uint64_t& taken) {
  for (;;) {
    // JetStream keeps the record for another try itself.
    const int s = jetstream_ ? jetstream_->Publish(link, payload, position)
                             : core_.Publish(link.conn.get(), payload);
    if (s == NATS_OK) {
      ++taken;
      return true;
    }
    if (s == NATS_DRAINING || s == NATS_CONNECTION_CLOSED) {
      // The periodic reconnection replaced the connection and drains the old one: the record
      // goes on the new one (with JetStream it is held and sent there with the next record).
      if (auto next = connection_.Replacement(link)) {
        link = std::move(next);
        if (jetstream_) return true;
        continue;
      }
    }
    if (!waits()) return failed(link, s);
    if (s == NATS_INSUFFICIENT_BUFFER) {
      // The client is reconnecting and its buffer is full: the record is tried again once the
      // client is back at a server, or after a while.
      connection_.AwaitChange(kWaitRetry);
    } else if (s == NATS_CONNECTION_CLOSED) {
      // The watchdog connects anew, and the record waits for that connection.
      connection_.PublishFailed(link, base::Error(kConnectionClosed), /*closed=*/true);
      if (!(link = nextLink())) return false;
    } else {
      return failed(link, s);
    }
  }
}

bool NatsPublisher::failed(NatsLink& link, int s) {
  // The client is reconnecting and its buffer is full: the core publisher tells it.
  if (s == NATS_INSUFFICIENT_BUFFER && !jetstream_) {
    core_.LostToFullBuffer();
    return false;
  }
  const base::Error err(NatsErrorText(s));
  if (!jetstream_) base::Metrics::Get().LostPublishError.Add();
  errorSink_(err);
  const bool closed = s == NATS_CONNECTION_CLOSED;
  connection_.PublishFailed(link, err, closed);
  if (closed) link = {};
  return jetstream_ != nullptr;
}

void NatsPublisher::PublishRecords(const data::EncodedRecords& records) {
  // Only this task turns the state unavailable, and the watchdog replaces the connection only
  // after that, so the connection looked up stays the one to use until a publish finds it
  // closed (then every record looks the state up again) or finds it draining after the
  // periodic reconnection replaced it (publishOn moves on to the new one).
  if (positions_ && jetstream_) positions_->Expect(records.Positions());
  NatsLink link;
  std::uint64_t attempts = 0;
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < records.Count(); ++i) {
    const data::FilePosition& position = records.Position(i);
    bool published = false;
    if (link || (link = nextLink())) {
      ++attempts;
      published = publishOn(link, records.Message(i), position, taken);
    }
    if (!positions_) continue;
    if (!published) {
      positions_->Lost(position);
    } else if (!jetstream_) {
      positions_->Handed(position);
    }
  }
  if (positions_) positions_->EndBatch();
  // Counted a batch at a time, as the attempts: one add to the shared counter, not one per
  // record.
  if (taken > 0) base::Metrics::Get().Published.Add(taken);
  if (attempts > 0) countAttempt_(attempts);
}

base::Status NatsPublisher::CheckJetStream() {
  const NatsLink link = connection_.Current();
  if (!jetstream_ || !link) return {};
  return jetstream_->CheckStream(link.conn.get());
}

base::Status NatsPublisher::flushCore(std::chrono::milliseconds timeout) {
  const PublishedPositions::Report handed =
      positions_ ? positions_->Unconfirmed() : PublishedPositions::Report{};
  // Looked up after what the flush is to confirm: that went to this connection, or to one it
  // replaced.
  const NatsLink link = connection_.Current();
  if (!link) return {};
  if (auto st = core_.Flush(link.conn.get(), timeout); !st) return st;
  if (!positions_) return {};
  const NatsConnection::Replaced replaced = connection_.ReplacedConnections();
  if (replaced.lost != lostSeen_) {
    // A connection ended perhaps without sending what it held: any record not confirmed by now
    // may have been on it.
    lostSeen_ = replaced.lost;
    positions_->LoseUnconfirmed();
  } else if (!replaced.draining) {
    positions_->Confirm(handed);
  }
  return {};
}

base::Status NatsPublisher::Flush(std::chrono::milliseconds timeout) {
  if (!jetstream_) return flushCore(timeout);
  const NatsLink link = connection_.Current();
  if (!link) return {};
  auto st = jetstream_->Complete(link, timeout);
  log_.Info(fmt::format("JetStream acknowledged {} records, {} of them already in the stream\n",
                        jetstream_->Acknowledged(), jetstream_->Duplicates()));
  return st;
}

void NatsPublisher::ReportPublished(base::Channel<std::vector<data::FilePosition>>& to,
                                    bool flushFirst) {
  if (!positions_) return;
  if (flushFirst && !jetstream_ && positions_->HandedUnconfirmed()) {
    (void)flushCore(kReportFlushTimeout);
  }
  positions_->ReportTo(to);
}

}  // namespace kiv::app
