#include "app/nats_connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <nats/nats.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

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
// last read, about 400 KiB encoded at 10 MB/s) fits in it whole, so the client's flusher writes
// it while the publisher goes on, instead of the publisher stopping to write each time the
// buffer is full.
constexpr int kWriteBufSize = 1024 * 1024;
// The longest the periodic reconnection lets the old connection take to send what it holds.
constexpr std::chrono::milliseconds kDrainTimeout{10'000};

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

NatsConnection::NatsConnection(const config::Config& config, Logger& log, bool keepReconnecting)
    : config_(config), log_(log), keepReconnecting_(keepReconnecting) {}

NatsConnection::~NatsConnection() {
  // The client's callbacks of a retired connection tell nothing, and wake nothing that is gone.
  NatsConnectionEvents::Retire(natsECEvents_);
}

std::expected<std::shared_ptr<natsConnection>, base::Error> NatsConnection::dial(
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
  natsOptions_SetMaxReconnect(opts.get(), keepReconnecting_ ? -1 : kMaxReconnect);
  natsOptions_SetReconnectWait(opts.get(), kReconnectWaitMs);
  natsOptions_SetReconnectBufSize(opts.get(), kReconnectBufSize);
  natsOptions_SetTimeout(opts.get(), kConnectTimeoutMs);
  natsOptions_SetPingInterval(opts.get(), kPingIntervalMs);
  natsOptions_SetMaxPingsOut(opts.get(), kMaxPingsOut);
  natsOptions_SetIOBufSize(opts.get(), kWriteBufSize);
  const std::uint64_t id = NatsConnectionEvents::Watch(opts.get(), log_, [this] { Wake(); });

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

std::pair<std::shared_ptr<natsConnection>, std::uint64_t> NatsConnection::use(
    std::shared_ptr<natsConnection> conn, std::uint64_t events, bool drainOld) {
  {
    std::lock_guard lock(mu_);
    if (natsEC_ && drainOld) {
      replaced_.draining = true;
    } else if (natsEC_) {
      ++replaced_.lost;
    }
    std::swap(natsEC_, conn);
    std::swap(natsECEvents_, events);
    ++generation_;
    natsISAvailable_ = true;
    natsUnavailableCount_ = 0;
  }
  Wake();
  return {std::move(conn), events};
}

void NatsConnection::drained(bool sentAll) {
  std::lock_guard lock(mu_);
  replaced_.draining = false;
  if (!sentAll) ++replaced_.lost;
}

NatsConnection::Replaced NatsConnection::ReplacedConnections() {
  std::lock_guard lock(mu_);
  return replaced_;
}

base::Status NatsConnection::connectToNATS() {
  std::uint64_t events = 0;
  auto conn = dial(&events);
  if (!conn) return std::unexpected(conn.error());
  // The connection replaced, if any, was closed (what it held is gone with it) and goes once
  // nobody publishes on it any more.
  auto old = use(std::move(*conn), events, /*drainOld=*/false);
  return {};
}

NatsLink NatsConnection::Current() {
  std::lock_guard lock(mu_);
  return {natsEC_, generation_};
}

NatsLink NatsConnection::Link() {
  std::lock_guard lock(mu_);
  if (!natsISAvailable_) return {};
  return {natsEC_, generation_};
}

void NatsConnection::AwaitChange(std::chrono::milliseconds most) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, most);
}

NatsLink NatsConnection::LinkOrRefuse() {
  bool logIt = false;
  {
    std::lock_guard lock(mu_);
    if (natsISAvailable_) return {natsEC_, generation_};
    logIt = RefusalLogged(++natsUnavailableCount_);
  }
  // Logged after the lock is let go: writing the line may take a while, and the watchdog
  // must not wait for it to mark the connection available again.
  base::Metrics::Get().Refused.Add();
  base::Metrics::Get().LostUnavailable.Add();
  if (logIt) {
    log_.Error(base::Error(fmt::format("nats at '{}' is not available", config_.NatsURL)));
  }
  return {};
}

NatsLink NatsConnection::Replacement(const NatsLink& link) {
  std::lock_guard lock(mu_);
  if (!natsISAvailable_ || generation_ == link.generation) return {};
  return {natsEC_, generation_};
}

void NatsConnection::PublishFailed(const NatsLink& link, const base::Error& err, bool closed) {
  // The watchdog's queue is never waited for. Its last place is kept for a closed connection,
  // which the watchdog must learn of to reconnect: while the watchdog is that far behind, other
  // errors (which it logs only when they change) are dropped, and a closed connection that
  // finds the queue full finds one already waiting there, which the one reconnect answers.
  if (closed || natsErrorChan_.Size() + 1 < natsErrorChan_.Capacity()) {
    natsErrorChan_.TrySend(err);
  }
  if (!closed) return;
  std::lock_guard lock(mu_);
  if (generation_ == link.generation) natsISAvailable_ = false;
}

void NatsConnection::natsWatchdog(std::stop_token stop) {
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

void NatsConnection::reconnectToNATS(std::stop_token stop) {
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
    auto [old, oldEvents] = use(std::move(*fresh), events, /*drainOld=*/true);
    if (!old) continue;
    // Records published on the old connection reach the server before it closes; a record that
    // meets it draining goes on the new one (the publisher asks for the Replacement). The wait
    // is not cut short by a stop: the process must not end while the old connection still
    // holds records. A drain that fails, or times out, leaves the client's last error set.
    NatsConnectionEvents::Retire(oldEvents);
    bool sentAll =
        natsConnection_DrainTimeout(old.get(), kDrainTimeout.count()) == NATS_OK &&
        NatsConnectionEvents::WaitClosed(oldEvents, kDrainTimeout + std::chrono::seconds(1));
    const char* detail = nullptr;
    sentAll = sentAll && natsConnection_GetLastError(old.get(), &detail) == NATS_OK;
    drained(sentAll);
  }
}

void NatsConnection::Close() {
  // Closed on purpose, it is not told as lost.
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
