#include "processor/capture/capture_file_replay.h"

#include "processor/capture/record_workers.h"

namespace kiv::processor {

base::Status CaptureFileReplay::Process(const config::Config& config, Channels& channels) {
  const std::stop_token stop = channels.Stop.get_token();
  PacketReader& reader = *stream_.reader;
  RecordWorkers workers(config, channels, ipPriv_);
  {
    // A stop ends the reading, not the dispatching: the reader hands over what it has read and
    // closes its queue, and every packet in the queue still goes to the workers.
    const std::stop_callback onStop(stop, [&reader] { reader.FinishReading(); });
    while (auto batch = reader.Packets().Receive()) workers.Submit(std::move(*batch));
  }
  workers.Finish();
  const PacketReader::Ending ending = reader.Ended();
  stream_ = {};
  if (stop.stop_requested() || ending.how == PacketReader::End::kEndOfFile) return {};
  return std::unexpected(EndedError(config.PcapReplay, ending));
}

std::expected<std::unique_ptr<Processor>, base::Error> NewCaptureFileReplay(
    const config::Config& config, Channels& channels) {
  if (!config.Quiet) channels.InfoChan.Send(ReadingMessage(config.PcapReplay, config.Filter));
  auto stream = StartCaptureStream(PcapHandle::OpenOffline(config.PcapReplay), config.Filter);
  if (!stream) return std::unexpected(stream.error());
  return std::unique_ptr<Processor>(new CaptureFileReplay(ip::NewIP(), std::move(*stream)));
}

}  // namespace kiv::processor
