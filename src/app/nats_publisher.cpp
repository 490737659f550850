#include "app/nats_publisher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <nats/nats.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>

#include "app/nats_connection_events.h"
#include "base/metrics.h"
#include "base/sleep.h"
#include "base/sys_error.h"

namespace kiv::app {
namespace {

constexpr int kMaxReconnect = 60;
constexpr int64_t kReconnectWaitMs = 2000;
constexpr int kReconnectBufSize = 8 * 1024 * 1024;
constexpr int64_t kConnectTimeoutMs = 2000;
constexpr int64_t kPingIntervalMs = 2 * 60 * 1000;
constexpr int kMaxPingsOut = 2;
// The client's write buffer: a burst of records (what a followed log had gained since it was
// last read) goes out in one write instead of one per 32 KiB.
constexpr int kWriteBufSize = 256 * 1024;
// A publish that fails because the connection broke under it is tried again this often, after
// this pause each, by when the client buffers it for the next server.
constexpr int kFailoverRetries = 3;
constexpr std::chrono::milliseconds kFailoverRetryPause{1};
// Refusals (NATS unavailable, reconnect buffer full) are logged for the first record and then
// for every this many.
constexpr std::uint64_t kLogEvery = 500;
// The longest the periodic reconnection lets the old connection take to send what it holds.
constexpr std::chrono::milliseconds kDrainTimeout{10'000};

bool failedByDisconnect(natsStatus s) {
  return s == NATS_IO_ERROR || s == NATS_CONNECTION_DISCONNECTED;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The library's last error detail for status s, if it recorded one.
std::string lastErrorDetail() {
  natsStatus s = NATS_OK;
  const char* text = nats_GetLastError(&s);
  return text ? text : "";
}

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;

// The CA file is read by the client; a file that cannot be opened is reported with the path
// error, a file that does not parse with the client's own detail.
std::optional<base::Error> loadCA(natsOptions* opts, const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return base::Error(fmt::format("nats: error loading or parsing rootCA file: {}",
                                   base::PathError("open", path, errno)));
  }
  close(fd);
  if (natsOptions_LoadCATrustedCertificates(opts, path.c_str()) != NATS_OK) {
    return base::Error(
        fmt::format("nats: error loading or parsing rootCA file: {}", lastErrorDetail()));
  }
  return std::nullopt;
}

}  // namespace

std::string NatsErrorText(int status, std::string_view detail) {
  switch (static_cast<natsStatus>(status)) {
    case NATS_CONNECTION_CLOSED:
      return kConnectionClosed;
    case NATS_INVALID_SUBJECT:
      return "nats: invalid subject";
    case NATS_MAX_PAYLOAD:
      return "nats: maximum payload exceeded";
    case NATS_INSUFFICIENT_BUFFER:
      return "nats: outbound buffer limit exceeded";
    case NATS_DRAINING:
      return "nats: connection draining";
    case NATS_NO_SERVER:
      return "nats: no servers available for connection";
    case NATS_TIMEOUT:
      return "nats: timeout";
    case NATS_STALE_CONNECTION:
      return "nats: stale connection";
    case NATS_CONNECTION_AUTH_FAILED:
      return "nats: authorization violation";
    case NATS_SECURE_CONNECTION_WANTED:
      return "nats: secure connection not available";
    case NATS_SECURE_CONNECTION_REQUIRED:
      return "nats: secure connection required";
    default:
      break;
  }
  std::string text = natsStatus_GetText(static_cast<natsStatus>(status));
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!detail.empty()) text += fmt::format(": {}", detail);
  return "nats: " + text;
}

NatsPublisher::NatsPublisher(const config::Config& config, Logger& log,
                             std::function<void(const base::Error&)> errorSink,
                             std::function<void(std::uint64_t)> countAttempt)
    : config_(config),
      log_(log),
      errorSink_(std::move(errorSink)),
      countAttempt_(std::move(countAttempt)) {
  if (config_.NatsJetStream) jetstream_ = std::make_unique<JetStreamPublishing>(config_.NatsQueue);
}

NatsPublisher::~NatsPublisher() = default;

std::expected<std::shared_ptr<natsConnection>, base::Error> NatsPublisher::dial(
    std::uint64_t* events) {
  natsOptions* raw = nullptr;
  if (natsOptions_Create(&raw) != NATS_OK) return base::Fail(NatsErrorText(NATS_NO_MEMORY));
  OptionsPtr opts(raw);

  // The client takes a comma-separated list of server URLs, each trimmed of white space.
  std::vector<std::string> urls;
  std::string_view rest = config_.NatsURL;
  for (;;) {
    const auto comma = rest.find(',');
    urls.push_back(trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::vector<const char*> servers;
  for (const auto& u : urls) servers.push_back(u.c_str());
  natsStatus s =
      natsOptions_SetServers(opts.get(), servers.data(), static_cast<int>(servers.size()));
  if (s != NATS_OK) return base::Fail(NatsErrorText(s, lastErrorDetail()));
  natsOptions_SetNoRandomize(opts.get(), true);

  if (!config_.NatsUser.empty() && !config_.NatsPassword.empty()) {
    natsOptions_SetUserInfo(opts.get(), config_.NatsUser.c_str(), config_.NatsPassword.c_str());
  }
  if (!config_.NatsCA.empty()) {
    // The CA file's certificates are the only trusted roots and TLS is required; the client
    // refuses protocol versions below TLS 1.2.
    if (auto err = loadCA(opts.get(), config_.NatsCA)) return std::unexpected(*err);
    natsOptions_SetSecure(opts.get(), true);
  }
  natsOptions_SetAllowReconnect(opts.get(), true);
  natsOptions_SetMaxReconnect(opts.get(), kMaxReconnect);
  natsOptions_SetReconnectWait(opts.get(), kReconnectWaitMs);
  natsOptions_SetReconnectBufSize(opts.get(), kReconnectBufSize);
  natsOptions_SetTimeout(opts.get(), kConnectTimeoutMs);
  natsOptions_SetPingInterval(opts.get(), kPingIntervalMs);
  natsOptions_SetMaxPingsOut(opts.get(), kMaxPingsOut);
  natsOptions_SetIOBufSize(opts.get(), kWriteBufSize);
  const std::uint64_t id = NatsConnectionEvents::Watch(opts.get(), log_);

  natsConnection* conn = nullptr;
  s = natsConnection_Connect(&conn, opts.get());
  if (s != NATS_OK) {
    NatsConnectionEvents::Forget(id);
    const std::string detail = s == NATS_SSL_ERROR ? lastErrorDetail() : std::string();
    return base::Fail(NatsErrorText(s, detail));
  }
  NatsConnectionEvents::Connected(id, conn);
  *events = id;
  return std::shared_ptr<natsConnection>(conn, [id](natsConnection* c) {
    NatsConnectionEvents::Forget(id);
    natsConnection_Close(c);
    natsConnection_Destroy(c);
  });
}

std::pair<std::shared_ptr<natsConnection>, std::uint64_t> NatsPublisher::use(
    std::shared_ptr<natsConnection> conn, std::uint64_t events) {
  std::lock_guard lock(mu_);
  std::swap(natsEC_, conn);
  std::swap(natsECEvents_, events);
  natsISAvailable_ = true;
  natsUnavailableCount_ = 0;
  return {std::move(conn), events};
}

base::Status NatsPublisher::connectToNATS() {
  std::uint64_t events = 0;
  auto conn = dial(&events);
  if (!conn) return std::unexpected(conn.error());
  // The connection replaced, if any, goes once nobody publishes on it any more.
  auto old = use(std::move(*conn), events);
  return {};
}

std::shared_ptr<natsConnection> NatsPublisher::connection() {
  std::lock_guard lock(mu_);
  return natsEC_;
}

bool NatsPublisher::Available() {
  std::lock_guard lock(mu_);
  return natsISAvailable_;
}

std::shared_ptr<natsConnection> NatsPublisher::connectionOrRefuse(base::Error* refused) {
  bool logIt = false;
  {
    std::lock_guard lock(mu_);
    if (natsISAvailable_) return natsEC_;
    const std::uint64_t n = ++natsUnavailableCount_;
    logIt = n == 1 || n % kLogEvery == 0;
  }
  // Logged after the lock is let go: writing the line may take a while, and the watchdog
  // must not wait for it to mark the connection available again.
  base::Metrics::Get().Refused.Add();
  base::Metrics::Get().LostUnavailable.Add();
  if (!logIt && refused == nullptr) return nullptr;
  base::Error err(fmt::format("nats at '{}' is not available", config_.NatsURL));
  if (logIt) log_.Error(err);
  if (refused != nullptr) *refused = std::move(err);
  return nullptr;
}

std::shared_ptr<natsConnection> NatsPublisher::replacement(
    const std::shared_ptr<natsConnection>& conn) {
  std::lock_guard lock(mu_);
  if (!natsISAvailable_ || natsEC_ == conn) return nullptr;
  return natsEC_;
}

void NatsPublisher::bufferFull() {
  base::Metrics::Get().LostBufferFull.Add();
  const std::uint64_t n = ++bufferFullRun_;
  if (n != 1 && n % kLogEvery != 0) return;
  log_.Error(base::Error(fmt::format("{}; records lost while reconnecting: {}",
                                     NatsErrorText(NATS_INSUFFICIENT_BUFFER), n)));
}

bool NatsPublisher::publishOn(std::shared_ptr<natsConnection>& conn, const data::Request& record) {
  // The buffer only grows: after the first few records it fits every record to come.
  if (const std::size_t bound = record.MarshalBound(); buffer_.size() < bound) {
    buffer_.resize(bound);
  }
  const std::size_t n = record.MarshalTo(buffer_.data());
  const auto publish = [&] {
    return natsConnection_Publish(conn.get(), config_.NatsQueue.c_str(), buffer_.data(),
                                  static_cast<int>(n));
  };
  natsStatus s;
  for (;;) {
    // JetStream keeps the record for another try itself.
    s = jetstream_ ? static_cast<natsStatus>(jetstream_->Publish(conn.get(), buffer_.data(), n))
                   : publish();
    // A publish that meets the connection breaking under it (the server went away) fails, while
    // the client turns to reconnecting and buffers what comes next: the record goes into that
    // buffer instead of being lost.
    for (int retry = 0; !jetstream_ && retry < kFailoverRetries && failedByDisconnect(s); ++retry) {
      base::SleepFor(kFailoverRetryPause, {});
      s = publish();
    }
    if (s != NATS_DRAINING && s != NATS_CONNECTION_CLOSED) break;
    // The periodic reconnection replaced the connection and drains the old one: the record
    // goes on the new one (with JetStream it is held and sent there with the next record).
    auto next = replacement(conn);
    if (!next) break;
    conn = std::move(next);
    if (jetstream_) return true;
  }
  if (s == NATS_OK) {
    bufferFullRun_ = 0;
    base::Metrics::Get().Published.Add();
    return true;
  }
  if (s == NATS_INSUFFICIENT_BUFFER && !jetstream_) {
    // The client is reconnecting and its buffer is full: one line per 500 such records rather
    // than one each, for as long as the server is away.
    bufferFull();
    return true;
  }
  const base::Error err(NatsErrorText(s));
  if (!jetstream_) base::Metrics::Get().LostPublishError.Add();
  errorSink_(err);
  // The watchdog's queue is never waited for. Its last place is kept for a closed connection,
  // which the watchdog must learn of to reconnect: while the watchdog is that far behind, other
  // errors (which it logs only when they change) are dropped, and a closed connection that
  // finds the queue full finds one already waiting there, which the one reconnect answers.
  if (s == NATS_CONNECTION_CLOSED || natsErrorChan_.Size() + 1 < natsErrorChan_.Capacity()) {
    natsErrorChan_.TrySend(err);
  }
  if (s != NATS_CONNECTION_CLOSED) return true;
  std::lock_guard lock(mu_);
  if (natsEC_ == conn) natsISAvailable_ = false;
  return false;
}

base::Status NatsPublisher::PublishRequest(const data::Request& record) {
  base::Error refused;
  auto conn = connectionOrRefuse(&refused);
  if (!conn) return std::unexpected(std::move(refused));
  publishOn(conn, record);
  countAttempt_(1);
  return {};
}

void NatsPublisher::PublishRequests(std::span<const data::Request> records) {
  // Only this task turns the state unavailable, and the watchdog replaces the connection only
  // after that, so the connection looked up stays the one to use until a publish finds it
  // closed (then every record looks the state up again, as a single publish does) or finds it
  // draining after the periodic reconnection replaced it (publishOn moves on to the new one).
  std::shared_ptr<natsConnection> conn;
  std::uint64_t attempts = 0;
  for (const data::Request& record : records) {
    if (!conn && !(conn = connectionOrRefuse(nullptr))) continue;
    ++attempts;
    if (!publishOn(conn, record)) conn.reset();
  }
  if (attempts > 0) countAttempt_(attempts);
}

void NatsPublisher::natsWatchdog(std::stop_token stop) {
  std::optional<base::Error> last;
  while (auto err = natsErrorChan_.Receive(stop)) {
    if (!last || *last != *err) {
      log_.Warn(err->text);
      last = *err;
    }
    if (err->text != kConnectionClosed) continue;
    // Connect anew until it works; the failures of single attempts are not logged.
    while (!stop.stop_requested()) {
      log_.Info(fmt::format("Reconnecting to NATS at {}\n", config_.NatsURL));
      if (connectToNATS()) {
        base::Metrics::Get().NatsReconnects.Add();
        break;
      }
      base::SleepFor(std::chrono::seconds(1), stop);
    }
  }
}

void NatsPublisher::reconnectToNATS(std::stop_token stop) {
  if (config_.ReconnectToNatsAfter.count() <= 0) return;
  auto next = std::chrono::steady_clock::now() + config_.ReconnectToNatsAfter;
  while (base::SleepUntil(next, stop)) {
    next += config_.ReconnectToNatsAfter;
    log_.Info(fmt::format("Reconnecting to NATS at {}\n", config_.NatsURL));
    // The new connection stands before the old one goes: a server that cannot be reached now
    // leaves the old connection in use until the next period.
    std::uint64_t events = 0;
    auto fresh = dial(&events);
    if (!fresh) continue;
    auto [old, oldEvents] = use(std::move(*fresh), events);
    if (!old) continue;
    // Records published on the old connection reach the server before it closes; a record that
    // meets it draining goes on the new one (publishOn). The wait is not cut short by a stop:
    // the process must not end while the old connection still holds records.
    NatsConnectionEvents::Retire(oldEvents);
    if (natsConnection_DrainTimeout(old.get(), kDrainTimeout.count()) == NATS_OK) {
      NatsConnectionEvents::WaitClosed(oldEvents, kDrainTimeout + std::chrono::seconds(1));
    }
  }
}

base::Status NatsPublisher::CheckJetStream() {
  auto conn = connection();
  if (!jetstream_ || !conn) return {};
  return jetstream_->CheckStream(conn.get());
}

base::Status NatsPublisher::Flush(std::chrono::milliseconds timeout) {
  auto conn = connection();
  if (!conn) return {};
  if (jetstream_) {
    auto st = jetstream_->Complete(conn.get(), timeout);
    log_.Info(fmt::format("JetStream acknowledged {} records, {} of them already in the stream\n",
                          jetstream_->Acknowledged(), jetstream_->Duplicates()));
    return st;
  }
  const natsStatus s = natsConnection_FlushTimeout(conn.get(), timeout.count());
  if (s != NATS_OK) return base::Fail(NatsErrorText(s));
  return {};
}

void NatsPublisher::Close() {
  // The connection object stays until it is replaced, so a publish in flight on another task
  // sees a closed connection rather than a freed one. Closed on purpose, it is not told as lost.
  std::shared_ptr<natsConnection> conn;
  std::uint64_t events = 0;
  {
    std::lock_guard lock(mu_);
    conn = natsEC_;
    events = natsECEvents_;
  }
  if (!conn) return;
  NatsConnectionEvents::Retire(events);
  natsConnection_Close(conn.get());
}

}  // namespace kiv::app
