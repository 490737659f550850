#pragma once
// PacketReader: the reader task of one capture. It reads frames with pcap_next_ex, decodes a
// copy of each and puts it into its packet queue, which holds up to 1000 packets. When the
// queue is full the reader waits and libpcap's own buffer absorbs or drops frames.
//
// Packets travel in batches: the reader hands over what it has read as soon as libpcap has
// nothing more ready, or when a batch is full. A quiet capture thus passes on every packet at
// once, while a busy one pays the hand-over between threads once per batch.
//
// The reader borrows the pcap handle: the owner of the handle must call Stop (or destroy the
// reader) before closing it. The queue is closed when the task ends, whether at the end of a
// capture file, on an unrecoverable read error, or because Stop was called; Ended() then tells
// which. Stop never waits on a full queue: the reader gives up the batch it could not hand over.

#include <pcap/pcap.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/channel.h"
#include "processor/capture/packet_batch.h"

namespace kiv::processor {

class PacketReader {
 public:
  static constexpr std::size_t kBatchSize = 50;
  // Room for the frames of a batch; a batch whose next frame would not fit is sent as it is.
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  static constexpr std::size_t kQueueBatches = 20;  // 1000 packets

  enum class End { kRunning, kEndOfFile, kStopped, kFailed };
  struct Ending {
    End how = End::kRunning;
    std::string error;  // libpcap's text, for kFailed
  };

  // Starts the task on handle, decoding frames as linkType (DLT_*). live: the handle is a
  // non-blocking live capture whose descriptor can be waited on.
  PacketReader(pcap_t* handle, int linkType, bool live);
  ~PacketReader();
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  // The packet stream: batches of at least one packet each. Closed once the task has ended;
  // it may have packets left in it then.
  base::Channel<PacketBatch>& Packets() { return packets_; }

  // Ends the task and waits for it; it leaves a wait on the capture at once.
  void Stop();

  Ending Ended() const;

 private:
  void run(std::stop_token stop);
  void finish(End how, std::string error);
  // Hands the batch over unless it is empty and starts a new one; false when the stream was
  // stopped or closed.
  bool flush(PacketBatch& batch, const std::stop_token& stop);
  // Copies one frame into the batch and decodes it there.
  void add(PacketBatch& batch, const pcap_pkthdr& header, const u_char* data);
  // Waits until the capture may have packets, the pause is over, or Stop is called.
  void waitReadable(int timeoutMs, bool onCapture);

  pcap_t* handle_;
  const int linkType_;
  const bool live_;
  int selectableFd_ = -1;
  int wakeFd_ = -1;  // eventfd that Stop writes to end a wait at once
  std::shared_ptr<PacketBatch::Pool> batches_;  // storage of finished batches, reused
  base::Channel<PacketBatch> packets_{kQueueBatches};
  mutable std::mutex endMu_;  // guards ending_
  Ending ending_;
  std::jthread thread_;  // last member: the task uses everything above
};

}  // namespace kiv::processor
