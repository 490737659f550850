#pragma once
// CaptureStream: one open libpcap capture and the reader task that drains it into its packet
// queue. The live capture and the capture-file replay both read through one. Destroying it
// stops the reader before the capture is closed, the order the reader needs.

#include <expected>
#include <memory>
#include <string>

#include "base/error.h"
#include "processor/capture/packet_reader.h"
#include "processor/capture/pcap_handle.h"

namespace kiv::processor {

struct CaptureStream {
  std::unique_ptr<PcapHandle> handle;
  std::unique_ptr<PacketReader> reader;  // after handle: destroyed, and so stopped, first
};

// Sets filter on an opened capture and starts its reader (onDrops for a live capture). A
// filter error is libpcap's text; the capture is then closed.
std::expected<CaptureStream, base::Error> StartCaptureStream(
    std::expected<std::unique_ptr<PcapHandle>, base::Error> opened, const std::string& filter,
    PacketReader::DropReport onDrops = {});

// The information line written before a capture starts: "reading incoming HTTP requests on
// <origin> <filter>".
std::string ReadingMessage(const std::string& origin, const std::string& filter);

// The error of a packet stream that ended by itself, for neither a stop nor the end of a file:
// "packet capture on <origin> ended", with libpcap's reason after a colon when there is one.
base::Error EndedError(const std::string& origin, const PacketReader::Ending& ending);

}  // namespace kiv::processor
