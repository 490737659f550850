/*
 * Turns an opened capture into a running stream and words the messages that the live and file
 * sources share. Errors from opening or filtering are passed on unchanged.
 */
#include "processor/capture/capture_stream.h"

#include <fmt/format.h>

namespace kiv::processor {

std::expected<CaptureStream, base::Error> StartCaptureStream(
    std::expected<std::unique_ptr<PcapHandle>, base::Error> opened, const std::string& filter,
    PacketReader::DropReport onDrops) {
  if (!opened) return std::unexpected(opened.error());
  CaptureStream stream{std::move(*opened), nullptr};
  // The filter is set before the reader exists, so the reader starts on a filtered capture.
  if (auto st = stream.handle->SetFilter(filter); !st) return std::unexpected(st.error());
  const PcapHandle& h = *stream.handle;
  // Returning the stream moves only the unique_ptr, so the PcapHandle itself stays at its address.
  stream.reader =
      std::make_unique<PacketReader>(h.Get(), h.LinkType(), h.Live(), std::move(onDrops));
  return stream;
}

std::string ReadingMessage(const std::string& origin, const std::string& filter) {
  return fmt::format("reading incoming HTTP requests on {} {}\n", origin, filter);
}

base::Error EndedError(const std::string& origin, const PacketReader::Ending& ending) {
  if (ending.error.empty()) return base::Error(fmt::format("packet capture on {} ended", origin));
  return base::Error(fmt::format("packet capture on {} ended: {}", origin, ending.error));
}

}  // namespace kiv::processor
