#include "processor/logs/apache_log_capture.h"

#include "processor/logs/apache_log_request.h"
#include "base/white_space.h"

namespace kiv::processor {

ApacheLogCapture::ApacheLogCapture(std::string logfile, std::size_t capacity)
    : logfile_(std::move(logfile)), tail_(capacity) {}

base::Status ApacheLogCapture::Process(const config::Config& config, Channels& channels) {
  const std::stop_token stop = channels.Stop.get_token();
  tail_.Start(TailFiles::SplitPatterns(logfile_), config, channels);
  while (!stop.stop_requested()) {
    const auto line = tail_.lineChan().Receive(stop);
    if (!line || !handleLine(*line, config, channels, stop)) break;
  }
  tail_.Stop();
  return {};
}

bool ApacheLogCapture::handleLine(std::string_view line, const config::Config& config,
                                  Channels& channels, const std::stop_token& stop) {
  auto entry = ParseAccessLogLine(parser_, line);
  if (!entry) return channels.ErrorChan.Send(std::move(entry.error()), stop);

  std::string_view source = entry->Host;
  if (config.UseXForwardedAsSource && !entry->ForwardedFor.empty()) source = entry->ForwardedFor;
  source = source.substr(0, source.find(','));

  std::string_view host;
  const std::string_view vhost = entry->VirtualHost;
  if (!vhost.empty()) {
    if (config.UseVhostAsSource) {
      host = base::TrimSpace(vhost.substr(0, vhost.find(',')));
      if (IsIPAddress(host)) source = host;
    } else {
      host = vhost.substr(0, vhost.find(':'));
    }
  }
  const std::int64_t createdAt = *entry->Time;
  return SendRequest(MakeApacheRequest(std::move(*entry), source, host, createdAt), config,
                     channels, stop);
}

}  // namespace kiv::processor
