#pragma once
// NatsConnectionEvents: tells the log when a NATS connection is lost and when the client has
// it back, from the client's own callbacks:
//   "NATS connection to URL lost: cause"      info, when the client loses the server
//   "reconnected to NATS at URL after D"       info, when its own reconnection has succeeded
// and counts each reconnection on the metrics page; whoever watches the connection may be told
// of its return too.
//
// The client calls back on a thread of its own, possibly after the connection object has been
// let go. So the callbacks carry no pointer to anything of ours, only an id, looked up in a
// registry. A connection that kiv closes or drains on purpose is retired first, so it says
// nothing; the client's closed callback, its last, takes it out of the registry, and a callback
// that comes later finds nothing. The registry is one for the process; a lookup and the entry
// it leads to run under its lock, so Forget returns only once no callback of that connection is
// writing anymore.

#include <chrono>
#include <cstdint>
#include <functional>

typedef struct __natsConnection natsConnection;
typedef struct __natsOptions natsOptions;

namespace kiv::app {

class Logger;

class NatsConnectionEvents {
 public:
  // Sets the callbacks on opts for the one connection to be made with them; log and back must
  // stay until that connection is forgotten. back is called (on the client's thread, and must
  // not wait) each time the client is back at a server. Returns the id that names the
  // connection from now on.
  static std::uint64_t Watch(natsOptions* opts, Logger& log, std::function<void()> back = {});
  // The connection is made: its server's URL is the one named when it is lost.
  static void Connected(std::uint64_t id, natsConnection* conn);
  // No entries for the connection from now on: call it before draining it on purpose.
  static void Retire(std::uint64_t id);
  // Waits (at most timeout) until the client has closed the connection; whether it has.
  static bool WaitClosed(std::uint64_t id, std::chrono::milliseconds timeout);
  // Takes the connection out of the registry: before closing it on purpose, and when it could
  // not be made.
  static void Forget(std::uint64_t id);
};

}  // namespace kiv::app
