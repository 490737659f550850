#include "app/nats_connection_events.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app/logger.h"
#include "app/nats_connection.h"
#include "base/duration.h"
#include "base/metrics.h"

namespace kiv::app {
namespace {

using Clock = std::chrono::steady_clock;

struct Watched {
  Logger* log = nullptr;
  std::function<void()> back;  // told when the client is back at a server
  std::string url;             // the server the connection is (or was last) on
  Clock::time_point lost;      // when the connection was lost, while it is
  bool down = false;
  bool retired = false;  // closed or drained on purpose: nothing to tell
};

struct Registry {
  std::mutex mu;                   // guards next and watched, and is held while an entry is written
  std::condition_variable closed;  // a connection left the registry
  std::uint64_t next = 1;
  std::unordered_map<std::uint64_t, Watched> watched;
};

// Never destroyed: the client's callback thread may still run while the process exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::uint64_t idOf(void* closure) { return reinterpret_cast<std::uintptr_t>(closure); }

std::string connectedUrl(natsConnection* nc) {
  char url[512] = {};
  if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK) return {};
  return url;
}

// Why the connection went: the client's last error, or the server's closing it when the client
// recorded none.
std::string cause(natsConnection* nc) {
  const char* detail = nullptr;
  const natsStatus s = natsConnection_GetLastError(nc, &detail);
  if (s == NATS_OK) return "connection closed by the server";
  return NatsErrorText(s);
}

void onDisconnected(natsConnection* nc, void* closure) {
  const std::string why = cause(nc);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = r.watched.find(idOf(closure));
  if (it == r.watched.end() || it->second.retired || it->second.down) return;
  it->second.down = true;
  it->second.lost = Clock::now();
  it->second.log->Info(fmt::format("NATS connection to {} lost: {}", it->second.url, why));
}

void onReconnected(natsConnection* nc, void* closure) {
  base::Metrics::Get().NatsReconnects.Add();
  const std::string url = connectedUrl(nc);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = r.watched.find(idOf(closure));
  if (it == r.watched.end() || it->second.retired) return;
  const auto away = std::chrono::duration_cast<std::chrono::milliseconds>(
      it->second.down ? Clock::now() - it->second.lost : Clock::duration::zero());
  it->second.down = false;
  it->second.url = url;
  it->second.log->Info(
      fmt::format("reconnected to NATS at {} after {}", url, base::FormatDuration(away)));
  if (it->second.back) it->second.back();
}

void onClosed(natsConnection*, void* closure) { NatsConnectionEvents::Forget(idOf(closure)); }

}  // namespace

std::uint64_t NatsConnectionEvents::Watch(natsOptions* opts, Logger& log,
                                          std::function<void()> back) {
  auto& r = registry();
  std::uint64_t id;
  {
    std::lock_guard lock(r.mu);
    id = r.next++;
    r.watched[id].log = &log;
    r.watched[id].back = std::move(back);
  }
  void* closure = reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
  natsOptions_SetDisconnectedCB(opts, onDisconnected, closure);
  natsOptions_SetReconnectedCB(opts, onReconnected, closure);
  natsOptions_SetClosedCB(opts, onClosed, closure);
  return id;
}

void NatsConnectionEvents::Connected(std::uint64_t id, natsConnection* conn) {
  const std::string url = connectedUrl(conn);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (const auto it = r.watched.find(id); it != r.watched.end()) it->second.url = url;
}

void NatsConnectionEvents::Retire(std::uint64_t id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (const auto it = r.watched.find(id); it != r.watched.end()) it->second.retired = true;
}

bool NatsConnectionEvents::WaitClosed(std::uint64_t id, std::chrono::milliseconds timeout) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  return r.closed.wait_for(lock, timeout, [&] { return !r.watched.contains(id); });
}

void NatsConnectionEvents::Forget(std::uint64_t id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.watched.erase(id);
  r.closed.notify_all();
}

}  // namespace kiv::app
