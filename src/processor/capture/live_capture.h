#pragma once
// LiveCapture: the source that reads requests off the wire. It opens a libpcap capture on an
// interface, lets a PacketReader decode the frames into its packet queue, and hands the packets,
// batch by batch, to the RecordWorkers that turn each into a record. With ResetLiveCaptureAfter
// above zero the capture is closed and opened anew at that interval, after every packet the old
// one read has gone to the workers. Once a second the reader of a live capture looks at
// libpcap's statistics; packets dropped since the previous look are reported on the error queue
// (DropsMessage). CaptureBufferSize above zero sets the kernel's capture buffer.
//
// Ownership: the LiveCapture owns the current capture stream (pcap handle and reader) and, while
// Process runs, the workers; a batch and its packets belong to the one worker it went to. Only
// the thread that runs NewLiveCapture and Process touches the handle and the reader; the stop
// callback only tells the current reader to finish reading. Workers share the Channels, the
// read-only Config and the read-only classifier. Process returns only after every worker has
// finished, so nothing of this source sends on the Channels afterwards.

#include <expected>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "config/config.h"
#include "ip/ip.h"
#include "processor/capture/capture_stream.h"
#include "processor/channels.h"
#include "processor/processor.h"

namespace kiv::processor {

class RecordWorkers;

class LiveCapture : public Processor {
 public:
  ~LiveCapture() override;

  // Dispatches packets until a stop is requested or the packet stream ends without resets to
  // bring a new one (an error then). A stop ends the reading only: every packet already read,
  // queued or in the reader's hands, is still turned into its record before Process returns.
  base::Status Process(const config::Config& config, Channels& channels) override;

 private:
  friend std::expected<std::unique_ptr<Processor>, base::Error> NewLiveCapture(
      const config::Config& config, Channels& channels);
  explicit LiveCapture(ip::IP ipPriv) : ipPriv_(std::move(ipPriv)) {}

  // Closes the current capture, then opens it anew with its packet stream. After an open or
  // filter error there is no stream until the next setup.
  base::Status setup(const config::Config& config, Channels& channels);
  // Stops the current reader, then closes the capture it reads.
  void closeCapture();
  // Ends the current reader's reading and hands every packet it has read to the workers, so
  // that a reset loses none of them.
  void handOverRead(RecordWorkers& workers);

  const ip::IP ipPriv_;
  std::mutex streamMu_;  // guards stream_ against the stop callback, which ends its reading
  CaptureStream stream_;
};

// The error line for packets a live capture on device lost since the previous look at its
// statistics (once a second): "packets dropped on <device>: <n> by the kernel, <n> by the
// interface, of <n> received".
std::string DropsMessage(const std::string& device, const PacketReader::Drops& drops);

// Builds the live capture from config: the classifier, then setup. Returns libpcap's error text
// when the capture cannot be opened or the filter cannot be compiled or set; the caller treats
// that as fatal.
std::expected<std::unique_ptr<Processor>, base::Error> NewLiveCapture(const config::Config& config,
                                                                      Channels& channels);

}  // namespace kiv::processor
