#include "app/jetstream_publisher.h"

#include <fmt/format.h>
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <string_view>

#include "base/metrics.h"

namespace kiv::app {
namespace {

// How long a record waits for its acknowledgement before it is sent again.
constexpr std::int64_t kAckWaitMs = 5000;
// How long a publish waits while kMaxPending records are unacknowledged, before it looks again.
constexpr std::int64_t kStallWaitMs = 200;
// The longest a publish waits for room among the unacknowledged records; the record is held then.
constexpr std::chrono::milliseconds kStallLimit{10'000};
// The pause between rounds of resending while the stop waits for acknowledgements.
constexpr std::int64_t kCompleteRoundMs = 250;

// How often a publisher waiting at the bound tries the held records again.
constexpr std::chrono::milliseconds kRoomRetry{250};

// The message id header is what the stream's duplicate window goes by.
constexpr const char* kMsgIdHeader = "Nats-Msg-Id";

void ackHandler(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* self) {
  static_cast<JetStreamPublisher*>(self)->OnAcknowledgement(msg, pa != nullptr && pae == nullptr,
                                                            pa != nullptr && pa->Duplicate);
}

// The id of a record of a followed file: the same whenever its line is published.
std::string positionId(const data::FilePosition& position) {
  return fmt::format("{:016x}:{}", position.file, position.offset);
}

// The position that a message's id names, or none for a record of no followed file.
std::optional<data::FilePosition> positionOf(natsMsg* msg) {
  const char* id = nullptr;
  if (natsMsgHeader_Get(msg, kMsgIdHeader, &id) != NATS_OK || id == nullptr) return std::nullopt;
  const std::string_view text(id);
  constexpr std::size_t kFileDigits = 16;
  if (text.size() <= kFileDigits + 1 || text[kFileDigits] != ':') return std::nullopt;
  data::FilePosition position;
  const char* fileEnd = text.data() + kFileDigits;
  const char* end = text.data() + text.size();
  if (std::from_chars(text.data(), fileEnd, position.file, 16).ptr != fileEnd ||
      std::from_chars(fileEnd + 1, end, position.offset).ptr != end) {
    return std::nullopt;
  }
  return position;
}

std::string runPrefix() {
  const auto start = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("kiv-{}-{}-",
                     std::chrono::duration_cast<std::chrono::nanoseconds>(start).count(), getpid());
}

jsPubOptions publishOptions() {
  jsPubOptions opts;
  jsPubOptions_Init(&opts);
  opts.MaxWait = kAckWaitMs;
  return opts;
}

}  // namespace

void JetStreamPublisher::MsgDeleter::operator()(natsMsg* msg) const { natsMsg_Destroy(msg); }

JetStreamPublisher::JetStreamPublisher(std::string subject, JetStreamBound bound,
                                       PublishedPositions* positions)
    : subject_(std::move(subject)), positions_(positions), idPrefix_(runPrefix()), bound_(bound) {}

JetStreamPublisher::~JetStreamPublisher() {
  if (js_ == nullptr) return;
  // The context's pending messages come back to held_, which destroys them with the rest.
  holdPending();
  jsCtx_Destroy(js_);
}

base::Status JetStreamPublisher::CheckStream(natsConnection* conn) const {
  const std::string request = fmt::format(R"({{"subject":"{}"}})", subject_);
  natsMsg* reply = nullptr;
  const natsStatus s = natsConnection_Request(&reply, conn, "$JS.API.STREAM.NAMES", request.data(),
                                              static_cast<int>(request.size()), kAckWaitMs);
  const base::Error missing(fmt::format("no JetStream stream takes the subject '{}'", subject_));
  if (s != NATS_OK) return std::unexpected(missing);
  const std::string_view body(natsMsg_GetData(reply),
                              static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
  // The answer lists the names of the streams whose subjects take the one asked about:
  // {"streams":["NAME"],...}, or null / [] when there is none, or an error.
  const auto at = body.find("\"streams\":[\"");
  natsMsg_Destroy(reply);
  if (at == std::string_view::npos) return std::unexpected(missing);
  return {};
}

jsCtx* JetStreamPublisher::context(const NatsLink& link) {
  if (js_ != nullptr && contextGeneration_ == link.generation) return js_;
  if (js_ != nullptr) {
    // Records the old connection never got acknowledged are sent again on the new one.
    holdPending();
    jsCtx_Destroy(js_);
    js_ = nullptr;
  }
  jsOptions opts;
  jsOptions_Init(&opts);
  opts.PublishAsync.MaxPending = kMaxPending;
  opts.PublishAsync.StallWait = kStallWaitMs;
  opts.PublishAsync.AckHandler = ackHandler;
  opts.PublishAsync.AckHandlerClosure = this;
  if (natsConnection_JetStream(&js_, link.conn.get(), &opts) != NATS_OK) {
    js_ = nullptr;
    return nullptr;
  }
  contextGeneration_ = link.generation;
  return js_;
}

void JetStreamPublisher::OnAcknowledgement(natsMsg* msg, bool acknowledged, bool duplicate) {
  // The client hands the message back with its acknowledgement: from here on it is ours.
  MsgPtr handedBack(msg);
  if (acknowledged) {
    acknowledged_.fetch_add(1, std::memory_order_relaxed);
    if (duplicate) duplicates_.fetch_add(1, std::memory_order_relaxed);
    if (positions_ != nullptr) {
      if (const auto position = positionOf(msg)) positions_->Acknowledged(*position);
    }
    release(handedBack.get());
    return;
  }
  // Kept for a retry by the publisher task: sending from here could wait on the very
  // acknowledgements this thread delivers.
  base::Metrics::Get().PublishErrors.Add();
  hold(std::move(handedBack));
}

void JetStreamPublisher::hold(MsgPtr msg) {
  std::lock_guard lock(mu_);
  held_.push_back(std::move(msg));
}

int JetStreamPublisher::send(const NatsLink& link, MsgPtr msg) {
  jsPubOptions opts = publishOptions();
  natsStatus s = NATS_ERR;
  jsCtx* js = context(link);
  // The client clears this pointer when it takes the message.
  natsMsg* given = msg.get();
  if (js != nullptr) {
    // A full window of unacknowledged records makes the publisher wait for acknowledgements
    // (the client stalls, then times out); that wait ends when the connection is closed or
    // after kStallLimit, so that a stop is not kept waiting by a server that is away.
    const auto until = std::chrono::steady_clock::now() + kStallLimit;
    do {
      s = js_PublishMsgAsync(js, &given, &opts);
    } while (given != nullptr && s == NATS_TIMEOUT && !natsConnection_IsClosed(link.conn.get()) &&
             std::chrono::steady_clock::now() < until);
  }
  if (given == nullptr) {
    (void)msg.release();  // the client's now
  } else {
    hold(std::move(msg));
  }
  return s;
}

void JetStreamPublisher::resendHeld(const NatsLink& link) {
  std::vector<MsgPtr> again;
  {
    std::lock_guard lock(mu_);
    again.swap(held_);
  }
  // After a failure the rest are held again untried: they would fail the same way, each after
  // its own wait.
  for (auto it = again.begin(); it != again.end(); ++it) {
    if (send(link, std::move(*it)) == NATS_OK) continue;
    std::lock_guard lock(mu_);
    held_.insert(held_.end(), std::make_move_iterator(it + 1),
                 std::make_move_iterator(again.end()));
    return;
  }
}

void JetStreamPublisher::release(const natsMsg* msg) {
  heldBytes_.fetch_sub(static_cast<std::size_t>(natsMsg_GetDataLength(msg)),
                       std::memory_order_relaxed);
  heldRecords_.fetch_sub(1, std::memory_order_relaxed);
  // Only a publisher at the bound waits for room: the acknowledgements of a stream that keeps
  // up take no lock. A wake-up missed in the moment the publisher starts to wait costs it at
  // most kRoomRetry.
  if (!waiting_.load()) return;
  {
    std::lock_guard lock(roomMu_);  // a waiter between its test and its wait is not missed
  }
  room_.notify_all();
}

bool JetStreamPublisher::roomFor(std::size_t size) const {
  // One record always fits, however large: the bound must not stop publishing for good.
  const std::size_t records = heldRecords_.load(std::memory_order_relaxed);
  return records == 0 || (records < bound_.records &&
                          heldBytes_.load(std::memory_order_relaxed) + size <= bound_.bytes);
}

void JetStreamPublisher::StopWaiting() {
  {
    std::lock_guard lock(roomMu_);
    stopWaiting_ = true;
  }
  room_.notify_all();
}

void JetStreamPublisher::waitForRoom(const NatsLink& link, std::size_t size) {
  while (!stopWaiting_ && !roomFor(size)) {
    {
      std::unique_lock lock(roomMu_);
      waiting_ = true;
      room_.wait_for(lock, kRoomRetry, [&] { return stopWaiting_ || roomFor(size); });
      waiting_ = false;
    }
    // Records whose acknowledgement failed wait in held_ for this thread to send them again.
    resendHeld(link);
  }
}

int JetStreamPublisher::Publish(const NatsLink& link, std::span<const std::uint8_t> payload,
                                const data::FilePosition& position) {
  resendHeld(link);
  waitForRoom(link, payload.size());
  natsMsg* made = nullptr;
  natsStatus s = natsMsg_Create(&made, subject_.c_str(), nullptr,
                                reinterpret_cast<const char*>(payload.data()),
                                static_cast<int>(payload.size()));
  if (s != NATS_OK) return s;
  MsgPtr msg(made);
  heldRecords_.fetch_add(1, std::memory_order_relaxed);
  heldBytes_.fetch_add(payload.size(), std::memory_order_relaxed);
  const std::string id =
      position.file != 0 ? positionId(position) : idPrefix_ + std::to_string(++sequence_);
  natsMsgHeader_Set(msg.get(), kMsgIdHeader, id.c_str());
  return send(link, std::move(msg));
}

void JetStreamPublisher::holdPending() {
  // Taking the pending list takes the messages back from the context (their acknowledgements,
  // should they still come, are dropped by the client); they are held and sent again under the
  // same id, which the stream recognises.
  natsMsgList pending{};
  if (js_PublishAsyncGetPendingList(&pending, js_) != NATS_OK) return;
  for (int i = 0; i < pending.Count; ++i) {
    hold(MsgPtr(pending.Msgs[i]));
    pending.Msgs[i] = nullptr;
  }
  natsMsgList_Destroy(&pending);
}

std::size_t JetStreamPublisher::unacknowledged() {
  if (js_ != nullptr) holdPending();
  std::lock_guard lock(mu_);
  return held_.size();
}

base::Status JetStreamPublisher::Complete(const NatsLink& link, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    resendHeld(link);
    jsPubOptions opts;
    jsPubOptions_Init(&opts);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    opts.MaxWait =
        std::max<std::int64_t>(1, std::min<std::int64_t>(left.count(), kCompleteRoundMs));
    const bool complete = js_ == nullptr || js_PublishAsyncComplete(js_, &opts) == NATS_OK;
    bool nothingHeld;
    {
      std::lock_guard lock(mu_);
      nothingHeld = held_.empty();
    }
    if (complete && nothingHeld) return {};
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  const std::size_t missing = unacknowledged();
  if (missing == 0) return {};
  return base::Fail(fmt::format("{} records were not acknowledged by JetStream", missing));
}

}  // namespace kiv::app
