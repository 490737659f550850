/*
 * Turns each followed log line into one record: the line is parsed, its source address and host
 * name are chosen, and the filled record is handed to the sender. FollowLines drives this through
 * two callbacks, one for a line and one that flushes the records gathered so far.
 */
#include "processor/follow/apache_log_capture.h"

#include "base/split_list.h"
#include "base/white_space.h"
#include "ip/address.h"
#include "processor/follow/followed_lines.h"
#include "processor/formats/apache_log_request.h"

namespace kiv::processor {

ApacheLogCapture::ApacheLogCapture(std::string logfile) : logfile_(std::move(logfile)) {}

base::Status ApacheLogCapture::Process(const config::Config& config, Channels& channels) {
  // A line taken from a file is published even when a stop comes meanwhile: the sends do not
  // give up, and the application drains the queues until Process has returned.
  RecordSender records(channels, config.Trace);
  FollowLines(
      tail_, base::SplitList(logfile_), config, channels,
      [&](std::string_view line, data::FilePosition end) {
        return handleLine(line, end, config, records);
      },
      [&] { return records.Flush(); });
  return {};
}

bool ApacheLogCapture::handleLine(std::string_view line, data::FilePosition end,
                                  const config::Config& config, RecordSender& records) {
  auto entry = ParseAccessLogLine(parser_, line);
  // An unreadable line goes out as an error through the sender, and no record is added for it.
  if (!entry) return records.Reject(std::move(entry.error()));

  std::string_view source = entry->Host;
  if (config.UseXForwardedAsSource && !entry->ForwardedFor.empty()) source = entry->ForwardedFor;
  source = source.substr(0, source.find(','));

  std::string_view host;
  const std::string_view vhost = entry->VirtualHost;
  if (!vhost.empty()) {
    if (config.UseVhostAsSource) {
      // For "a.example:80,b" this gives "a.example:80"; the other branch gives "a.example".
      host = base::TrimSpace(vhost.substr(0, vhost.find(',')));
      if (ip::ParseAddress(host)) source = host;
    } else {
      host = vhost.substr(0, vhost.find(':'));
    }
  }
  data::Request& r = records.Add();
  FillApacheRequest(r, std::move(*entry), source, host, *entry->Time);
  r.Position = end;
  return records.Send();
}

}  // namespace kiv::processor
