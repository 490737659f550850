#pragma once
// CorePublisher: the default way of publishing, with core NATS: nothing acknowledges a record.
// The client copies a record's payload into its write buffer (or, while it reconnects to a
// server, into its reconnect buffer of 8 MiB) and sends it from there, so a payload is the
// caller's until Publish returns and only the client's afterwards: kiv keeps no copy, and what
// the client could not take is lost.
//
// A publish that meets the connection breaking under it (the server went away) fails, while the
// client turns to reconnecting and buffers what comes next: it is tried again a few times, by
// when the record goes into that buffer instead of being lost. A record refused because that
// buffer is full is either tried again later by the caller (it waits for NATS) or lost
// (LostToFullBuffer): counted on the metrics page, with an error line for the first and every
// 500th of a run of them.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "app/logger.h"
#include "base/error.h"

typedef struct __natsConnection natsConnection;

namespace kiv::app {

class CorePublisher {
 public:
  // log must outlive the publisher.
  CorePublisher(std::string subject, Logger& log);

  // Hands payload to the client on conn. Returns NATS_OK when the client took it, else the
  // client's error (NATS_INSUFFICIENT_BUFFER: the reconnect buffer is full). The publisher task
  // alone calls these two.
  int Publish(natsConnection* conn, std::span<const std::uint8_t> payload);
  // The record refused for a full reconnect buffer is lost: counted, the first and every 500th
  // in a row logged.
  void LostToFullBuffer();
  // Waits (at most timeout) until everything the client took on conn has reached the server.
  base::Status Flush(natsConnection* conn, std::chrono::milliseconds timeout);

 private:
  const std::string subject_;
  Logger& log_;
  // Records lost in a row to a full reconnect buffer; used by the publisher task alone.
  std::uint64_t bufferFullRun_ = 0;
};

}  // namespace kiv::app
