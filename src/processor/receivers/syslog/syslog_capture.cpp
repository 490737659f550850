#include "processor/receivers/syslog/syslog_capture.h"

#include <stop_token>
#include <thread>
#include <utility>

namespace kiv::processor {

SyslogCapture::SyslogCapture(std::unique_ptr<SyslogDelivery> channel)
    : channel_(std::move(channel)) {}

SyslogCapture::~SyslogCapture() {
  // Nobody receives any more: senders that wait are let go before the server's tasks are
  // joined.
  channel_->Close();
  server_.reset();
}

std::expected<std::unique_ptr<SyslogCapture>, base::Error> NewSyslogCapture(
    const std::string& listen, const std::string& certFile, const std::string& keyFile,
    const std::string& clientCAFile) {
  auto capture = std::make_unique<SyslogCapture>(std::make_unique<SyslogDelivery>(0));
  auto server = SyslogServer::Start(
      {.listen = listen, .tlsCert = certFile, .tlsKey = keyFile, .tlsClientCA = clientCAFile},
      *capture->channel_);
  if (!server) return std::unexpected(server.error());
  capture->server_ = std::move(*server);
  return capture;
}

base::Status SyslogCapture::Process(const config::Config& config, Channels& channels) {
  auto handler = SyslogHandler::Build(config, channels, reject_);
  if (!handler) return std::unexpected(handler.error());

  std::jthread handlerTask([this, &handler] {
    while (auto batch = channel_->Receive()) {
      for (const SyslogMessage& message : *batch) {
        if (!handler->Handle(message)) {
          // The request queue is gone: let the server's waiting senders go.
          channel_->Close();
          return;
        }
      }
    }
  });
  {
    std::stop_callback onStop(channels.Stop.get_token(), [this] { server_->Shutdown(); });
    server_->Wait();
  }
  // Every server task has ended: the handler takes what is left and ends.
  channel_->Close();
  handlerTask.join();
  return {};
}

}  // namespace kiv::processor
