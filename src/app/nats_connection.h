#pragma once
// NatsConnection: the life of kiv's publishing connection to NATS, apart from what is published
// on it. It makes the connection (the configured servers, credentials and TLS settings, the
// client's reconnection and buffers, its callbacks through NatsConnectionEvents), keeps it
// available or not, and replaces it:
//   connectToNATS   connect, and publish on the new connection from then on
//   natsWatchdog    task body: logs distinct publish errors, connects anew after a close
//   reconnectToNATS task body: every ReconnectToNatsAfter, connects anew, publishes on the new
//                   connection from then on, and drains and closes the old one
// The state (connection, its generation, availability flag, refusal counter, what became of
// the connections replaced) is under one lock. Publishers take the connection as a NatsLink and
// tell back what a publish found: a closed connection makes NATS unavailable until the watchdog
// has connected anew, and records that meet NATS unavailable are refused here, with an error
// line for the first and every 500th (counted since the connection was made). A publisher that
// waits for NATS instead (AwaitChange) is woken when a connection is made or the client is back
// at a server.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/logger.h"
#include "base/channel.h"
#include "base/error.h"
#include "config/config.h"

typedef struct __natsConnection natsConnection;

namespace kiv::app {

// The client's error for a publish on a connection that has been closed.
inline constexpr const char* kConnectionClosed = "nats: connection closed";

// Records refused in a row (NATS unavailable, reconnect buffer full) are logged for the first
// and then for every 500th: one line per 500 rather than one each, for as long as it lasts.
inline bool RefusalLogged(std::uint64_t nthInARow) {
  return nthInARow == 1 || nthInARow % 500 == 0;
}

// A connection as a publisher holds it. The generation grows with every connection made, so
// that a publisher tells that the connection it used has been replaced by its generation alone.
struct NatsLink {
  std::shared_ptr<natsConnection> conn;
  std::uint64_t generation = 0;

  explicit operator bool() const { return conn != nullptr; }
};

class NatsConnection {
 public:
  // config and log must outlive the connection. With keepReconnecting the client never gives a
  // lost server up (nor, so, what its reconnect buffer holds); else it closes the connection
  // after 60 attempts, 2 s apart, and the watchdog takes over.
  NatsConnection(const config::Config& config, Logger& log, bool keepReconnecting = false);
  ~NatsConnection();
  NatsConnection(const NatsConnection&) = delete;
  NatsConnection& operator=(const NatsConnection&) = delete;

  // Connects and publishes on the new connection from now on (NATS available, the refusal
  // count anew); the client's error otherwise.
  base::Status connectToNATS();
  void natsWatchdog(std::stop_token stop);
  void reconnectToNATS(std::stop_token stop);

  // The connection to publish on; empty while NATS is unavailable.
  NatsLink Link();
  // Link, but while NATS is unavailable the record is counted as refused (the first and every
  // 500th refusal logged as "nats at '%s' is not available").
  NatsLink LinkOrRefuse();
  // The connection in use, available or not; empty before the first connection.
  NatsLink Current();
  // The available connection that replaced link's since it was taken, or an empty link.
  NatsLink Replacement(const NatsLink& link);
  // A publish on link failed with err: the watchdog hears of it, without waiting. A closed
  // connection (closed true) makes NATS unavailable, unless it has been replaced already.
  void PublishFailed(const NatsLink& link, const base::Error& err, bool closed);

  // Waits at most `most` for a change: a connection made, the client back at a server, Wake.
  void AwaitChange(std::chrono::milliseconds most);
  // Ends every AwaitChange now.
  void Wake() { changed_.notify_all(); }

  // What became of the connections replaced so far, for telling whether the records handed to
  // them reached the server: whether one is still draining, and how many ended perhaps without
  // sending what they held (replaced after they were closed, or drained with an error).
  struct Replaced {
    bool draining = false;
    std::uint64_t lost = 0;
  };
  Replaced ReplacedConnections();

  // Closes the connection if there is one. The connection object stays until it is replaced,
  // so a publish in flight on another task sees a closed connection rather than a freed one.
  void Close();
  // Ends the watchdog's wait for errors.
  void CloseErrors() { natsErrorChan_.Close(); }

 private:
  // A new connection with the configured settings, or the client's error. *events is the
  // connection's id with NatsConnectionEvents.
  std::expected<std::shared_ptr<natsConnection>, base::Error> dial(std::uint64_t* events);
  // Publishes on conn from now on; returns the connection it replaces and that one's events id.
  // The one replaced is to be drained (drained then tells how that went) or counted as lost.
  std::pair<std::shared_ptr<natsConnection>, std::uint64_t> use(
      std::shared_ptr<natsConnection> conn, std::uint64_t events, bool drainOld);
  // The connection replaced by the periodic reconnection has been drained; sentAll: without an
  // error, so that everything it held reached the server.
  void drained(bool sentAll);

  const config::Config& config_;
  Logger& log_;
  const bool keepReconnecting_;

  std::mutex mu_;  // guards natsEC_, generation_, natsECEvents_, natsISAvailable_,
                   // natsUnavailableCount_, replaced_
  std::shared_ptr<natsConnection> natsEC_;
  std::uint64_t generation_ = 0;
  std::uint64_t natsECEvents_ = 0;
  bool natsISAvailable_ = false;
  std::uint64_t natsUnavailableCount_ = 0;
  Replaced replaced_;
  std::condition_variable changed_;  // with mu_: see AwaitChange

  // Publish errors for the watchdog, sent by the publisher task alone, which never waits for
  // room in it.
  base::Channel<base::Error> natsErrorChan_{100};
};

// The text of a NATS client status as the logs show it ("nats: connection closed").
std::string NatsErrorText(int status, std::string_view detail = {});

}  // namespace kiv::app
