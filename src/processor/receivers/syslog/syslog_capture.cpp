#include "processor/receivers/syslog/syslog_capture.h"

#include <stop_token>
#include <utility>

namespace kiv::processor {

SyslogCapture::SyslogCapture(std::unique_ptr<SyslogServer> server) : server_(std::move(server)) {}

SyslogCapture::~SyslogCapture() = default;

std::expected<std::unique_ptr<SyslogCapture>, base::Error> NewSyslogCapture(
    const std::string& listen, const std::string& certFile, const std::string& keyFile,
    const std::string& clientCAFile) {
  auto server = SyslogServer::Open(
      {.listen = listen, .tlsCert = certFile, .tlsKey = keyFile, .tlsClientCA = clientCAFile});
  if (!server) return std::unexpected(server.error());
  return std::make_unique<SyslogCapture>(std::move(*server));
}

base::Status SyslogCapture::Process(const config::Config& config, Channels& channels) {
  auto handler = SyslogHandler::Build(config, channels, reject_);
  if (!handler) return std::unexpected(handler.error());
  server_->Run(*handler);
  {
    std::stop_callback onStop(channels.Stop.get_token(), [this] { server_->Shutdown(); });
    server_->Wait();
  }
  // Every server task has ended, and with them every record of what was received is queued.
  return {};
}

}  // namespace kiv::processor
