/*
 * Holds the process's counters, per-file line counts and gauges, and writes them as one text page.
 * Counters are added to without a lock, while LinesRead, SetGauge and SetSource change the
 * registry under mu_. Render holds the same lock while it walks both lists and loads the counters
 * one by one, so the page is not a snapshot of a single instant. The version, source and paths
 * pass through labelValue, since a raw quote or line feed would break the sample line.
 */
#include "base/metrics.h"

#include <fmt/format.h>

namespace kiv::base {
namespace {

// Label values escape backslash, double quote and line feed.
std::string labelValue(std::string_view text) {
  std::string out;
  // Enough when nothing is escaped; each escape adds one byte, so a"b grows from 3 bytes to 4.
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Must come once per metric name, before its samples, even when several labelled samples follow.
// help is written unescaped, so a line feed in it would start a stray line on the page.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void counter(std::string& out, std::string_view name, std::string_view help, const Counter& c) {
  header(out, name, "counter", help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, c.Value());
}

}  // namespace

Metrics& Metrics::Get() {
  // Built on the first call; the language guarantees a single construction even when threads race
  // to it.
  static Metrics metrics;
  return metrics;
}

Counter& Metrics::LinesRead(const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto& f : files_) {
    // A path asked for again gets the same counter, so its count goes on instead of restarting.
    if (f.path == path) return f.lines;
  }
  // Built in place and named afterwards, because a Counter holds an atomic and can be neither
  // copied nor moved.
  files_.emplace_back();
  files_.back().path = path;
  return files_.back().lines;
}

void Metrics::SetGauge(const std::string& name, const std::string& help,
                       std::function<double()> read) {
  std::lock_guard lock(mu_);
  for (auto& g : gauges_) {
    // A known name keeps its place in the list and takes the new help and function, so gauges_
    // holds each name once.
    if (g.name == name) {
      g.help = help;
      g.read = std::move(read);
      return;
    }
  }
  gauges_.push_back({name, help, std::move(read)});
}

void Metrics::SetSource(std::string source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
}

std::string Metrics::Render(std::string_view version) const {
  std::string out;
  std::lock_guard lock(mu_);
  header(out, "kiv_build_info", "gauge", "The running build; the value is always 1.");
  // Doubled braces are how fmt writes one literal brace.
  fmt::format_to(std::back_inserter(out), "kiv_build_info{{version=\"{}\",source=\"{}\"}} 1\n",
                 labelValue(version), labelValue(source_));
  counter(out, "kiv_records_published_total", "Records handed to the NATS client.", Published);
  counter(out, "kiv_records_refused_total", "Records refused while NATS was unavailable.", Refused);
  header(out, "kiv_records_lost_total", "counter", "Records that never reached NATS, by reason.");
  fmt::format_to(std::back_inserter(out),
                 "kiv_records_lost_total{{reason=\"unavailable\"}} {}\n"
                 "kiv_records_lost_total{{reason=\"buffer_full\"}} {}\n"
                 "kiv_records_lost_total{{reason=\"publish_error\"}} {}\n",
                 LostUnavailable.Value(), LostBufferFull.Value(), LostPublishError.Value());
  header(out, "kiv_errors_total", "counter", "Errors by source and kind.");
  // Escaped once for the two samples that carry it; the third has the fixed source "nats".
  const std::string source = labelValue(source_);
  const std::uint64_t publish = PublishErrors.Value();
  const std::uint64_t rejects = Rejected.Value();
  fmt::format_to(std::back_inserter(out),
                 "kiv_errors_total{{source=\"{}\",kind=\"reject\"}} {}\n"
                 "kiv_errors_total{{source=\"{}\",kind=\"failure\"}} {}\n"
                 "kiv_errors_total{{source=\"nats\",kind=\"publish\"}} {}\n",
                 source, rejects, source, SourceFailures.Value(), publish);
  counter(out, "kiv_nats_reconnects_total", "Reconnections to NATS.", NatsReconnects);
  counter(out, "kiv_packets_captured_total", "Packets read from the capture.", PacketsCaptured);
  header(out, "kiv_packets_dropped_total", "counter",
         "Packets dropped before kiv could read them (libpcap statistics).");
  fmt::format_to(std::back_inserter(out),
                 "kiv_packets_dropped_total{{by=\"kernel\"}} {}\n"
                 "kiv_packets_dropped_total{{by=\"interface\"}} {}\n",
                 PacketsDropped.Value(), PacketsIfDropped.Value());
  counter(out, "kiv_syslog_connections_refused_total",
          "Syslog TCP/TLS connections closed at once: the receiver had as many as it takes.",
          SyslogConnectionsRefused);
  counter(out, "kiv_datagrams_dropped_total",
          "Syslog datagrams the kernel dropped before kiv could read them.", DatagramsDropped);
  header(out, "kiv_lines_read_total", "counter", "Lines read per followed file.");
  for (const auto& f : files_) {
    fmt::format_to(std::back_inserter(out), "kiv_lines_read_total{{file=\"{}\"}} {}\n",
                   labelValue(f.path), f.lines.Value());
  }
  // read runs with mu_ held, so it must not call LinesRead, SetGauge, SetSource or Render on this
  // registry: the mutex is not recursive. A slow read also holds up those calls from other
  // threads.
  for (const auto& g : gauges_) {
    header(out, g.name, "gauge", g.help);
    fmt::format_to(std::back_inserter(out), "{} {}\n", g.name, g.read());
  }
  return out;
}

}  // namespace kiv::base
