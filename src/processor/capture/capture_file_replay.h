#pragma once
// CaptureFileReplay: the source that reads a capture file (pcap or pcapng) once, from its start,
// through the same reader and workers as live traffic. It ends at the end of the file; a file
// that cannot be read on to its end ends it with libpcap's reason after every packet read
// before has become its record. A stop ends the reading only: every packet already read is
// still turned into its record before Process returns.

#include <expected>
#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "ip/ip.h"
#include "processor/capture/capture_stream.h"
#include "processor/channels.h"
#include "processor/processor.h"

namespace kiv::processor {

class CaptureFileReplay : public Processor {
 public:
  base::Status Process(const config::Config& config, Channels& channels) override;

 private:
  friend std::expected<std::unique_ptr<Processor>, base::Error> NewCaptureFileReplay(
      const config::Config& config, Channels& channels);
  CaptureFileReplay(ip::IP ipPriv, CaptureStream stream)
      : ipPriv_(std::move(ipPriv)), stream_(std::move(stream)) {}

  const ip::IP ipPriv_;
  CaptureStream stream_;
};

// Opens config.PcapReplay with config.Filter, after the information line unless quiet.
// Returns libpcap's error text when the file cannot be opened or the filter cannot be compiled
// or set; the caller treats that as fatal.
std::expected<std::unique_ptr<Processor>, base::Error> NewCaptureFileReplay(
    const config::Config& config, Channels& channels);

}  // namespace kiv::processor
