#include "processor/receivers/syslog/syslog_capture.h"

#include <fmt/format.h>

#include <chrono>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/sleep.h"

namespace kiv::processor {
namespace {

// How often the drop count is looked at for the error entry.
constexpr std::chrono::seconds kDropReport{1};

// A receive buffer smaller than asked for holds smaller bursts: the operator is told how to
// raise it.
void tellSmallUdpBuffer(const SyslogServer& server, Channels& channels) {
  if (server.UdpBufferGranted() >= server.UdpBufferAsked()) return;
  channels.InfoChan.Send(fmt::format(
      "the syslog UDP socket on {} has a receive buffer of {} bytes, not the {} asked for: "
      "raise net.core.rmem_max",
      server.UdpAddress(), server.UdpBufferGranted(), server.UdpBufferAsked()));
}

}  // namespace

std::string DatagramDropsMessage(const std::string& address, std::uint64_t dropped) {
  return fmt::format("datagrams dropped on {}: {}", address, dropped);
}

SyslogCapture::SyslogCapture(std::unique_ptr<SyslogServer> server) : server_(std::move(server)) {}

SyslogCapture::~SyslogCapture() = default;

std::expected<std::unique_ptr<SyslogCapture>, base::Error> NewSyslogCapture(
    const std::string& listen, const std::string& certFile, const std::string& keyFile,
    const std::string& clientCAFile, std::int64_t udpBufferSize, std::size_t maxConnections) {
  auto server = SyslogServer::Open({.listen = listen,
                                    .tlsCert = certFile,
                                    .tlsKey = keyFile,
                                    .tlsClientCA = clientCAFile,
                                    .udpBufferSize = udpBufferSize,
                                    .maxConnections = maxConnections});
  if (!server) return std::unexpected(server.error());
  return std::make_unique<SyslogCapture>(std::move(*server));
}

base::Status SyslogCapture::Process(const config::Config& config, Channels& channels) {
  auto handler = SyslogHandler::Build(config, channels, reject_);
  if (!handler) return std::unexpected(handler.error());
  if (server_->Udp()) tellSmallUdpBuffer(*server_, channels);
  std::uint64_t reported = 0;
  const auto reportDrops = [&](const std::stop_token& stop) {
    const std::uint64_t dropped = server_->DatagramsDropped();
    if (dropped <= reported) return;
    if (channels.ErrorChan.Send(
            base::Error(DatagramDropsMessage(server_->UdpAddress(), dropped - reported)), stop)) {
      reported = dropped;
    }
  };
  server_->Run(*handler);
  {
    std::jthread dropReporter;
    if (server_->Udp()) {
      dropReporter = std::jthread([&](std::stop_token stop) {
        auto next = std::chrono::steady_clock::now();
        while (base::SleepUntil(next += kDropReport, stop)) reportDrops(stop);
      });
    }
    std::stop_callback onStop(channels.Stop.get_token(), [this] { server_->Shutdown(); });
    server_->Wait();
  }
  // Every server task has ended, and with them every record of what was received is queued;
  // the drops until the end are counted.
  if (server_->Udp()) reportDrops({});
  return {};
}

}  // namespace kiv::processor
