#pragma once
// Metrics: the process's counters, shown on the metrics page. Counting is one relaxed atomic
// add, so the hot paths (publishing, reading lines, capturing) never take a lock for it; only
// registering a per-file counter (once per followed file), registering a gauge and rendering
// the page take the registry's lock.
//
// The process has one set (Metrics::Get()); tests may make their own.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::base {

// Each counter has a cache line of its own: counters that different threads change for every
// record or packet (the publisher's, a capture's) would otherwise make each other's threads wait.
class alignas(64) Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Metrics {
 public:
  static Metrics& Get();

  Counter Published;  // records the NATS client took
  Counter Refused;    // records refused while NATS was unavailable
  // Records that never reached the NATS client's hands, one counter per reason: refused while
  // NATS was unavailable (Refused too), refused by the client because its reconnect buffer was
  // full, failed by another publish error.
  Counter LostUnavailable;
  Counter LostBufferFull;
  Counter LostPublishError;
  Counter PublishErrors;     // publish calls the NATS client failed
  Counter SourceErrors;      // error lines logged: the source's rejects and PublishErrors
  Counter Rejected;          // inputs the source rejected, logged or only counted
  Counter SourceFailures;    // the source ended with an error
  Counter NatsReconnects;    // the client reconnected, or the watchdog made a new connection
  Counter PacketsCaptured;   // packets read from the capture handle
  Counter PacketsDropped;    // packets the kernel dropped (libpcap statistics)
  Counter PacketsIfDropped;  // packets the interface dropped (libpcap statistics)
  Counter SyslogConnectionsRefused;  // syslog TCP/TLS connections closed over the limit
  Counter DatagramsDropped;  // syslog datagrams the kernel dropped (socket receive buffer full)

  // The counter of lines read from the followed file at path. The reference stays valid for
  // the registry's life; callers keep it instead of looking it up per line.
  Counter& LinesRead(const std::string& path);

  // A value read when the page is rendered, such as a queue's depth. read must stay callable
  // for the registry's life or until the gauge is replaced under the same name.
  void SetGauge(const std::string& name, const std::string& help, std::function<double()> read);

  // Names the source the error counters belong to ("nginx-log", "live" ...).
  void SetSource(std::string source);

  // The page in Prometheus text format, version 0.0.4.
  std::string Render(std::string_view version) const;

 private:
  struct FileLines {
    std::string path;
    Counter lines;
  };
  struct Gauge {
    std::string name;
    std::string help;
    std::function<double()> read;
  };

  mutable std::mutex mu_;        // guards files_, gauges_ and source_
  std::deque<FileLines> files_;  // a deque keeps the counters' addresses stable
  std::vector<Gauge> gauges_;
  std::string source_;
};

}  // namespace kiv::base
