#include "processor/logs/apache_log_capture.h"

#include "base/split_list.h"
#include "base/white_space.h"
#include "ip/address.h"
#include "processor/logs/apache_log_request.h"
#include "processor/send_request.h"

namespace kiv::processor {

ApacheLogCapture::ApacheLogCapture(std::string logfile, std::size_t capacity)
    : logfile_(std::move(logfile)), tail_(capacity) {}

base::Status ApacheLogCapture::Process(const config::Config& config, Channels& channels) {
  tail_.Start(base::SplitList(logfile_), config, channels);
  // A line taken from a file is published even when a stop comes meanwhile: the sends do not
  // give up, and the application drains the queues until Process has returned.
  const std::stop_token never;
  auto& lines = tail_.lineChan();
  while (auto line = lines.Receive(channels.Stop.get_token())) {
    if (!handleLine(*line, config, channels, never)) break;
  }
  // Stopping: no new input, but every line already read is handled.
  tail_.Finish();
  while (auto line = lines.Receive()) {
    if (!handleLine(*line, config, channels, never)) break;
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
      if (ip::ParseAddress(host)) source = host;
    } else {
      host = vhost.substr(0, vhost.find(':'));
    }
  }
  const std::int64_t createdAt = *entry->Time;
  return SendRequest(MakeApacheRequest(std::move(*entry), source, host, createdAt), config.Trace,
                     channels, stop);
}

}  // namespace kiv::processor
