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
// capture file, on an unrecoverable read error, or because FinishReading or Stop was called;
// Ended() then tells which. Two ways to end it:
//   FinishReading  no further frame is read; the packets already read are still handed over,
//                  waiting for room in the queue, so nothing read is lost (a stop of the agent)
//   DrainAndFinish as FinishReading, but first reads on for up to the read time-out, so that
//                  frames the kernel captured before the call, still in a block it has not
//                  yet handed to libpcap, are read too (a capture replaced at a reset)
//   Stop           ends the task at once and waits for it; a batch that could not be handed
//                  over is given up (a capture replaced at a reset)

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/unique_fd.h"
#include "processor/capture/packet_batch.h"

struct pcap;  // libpcap's pcap_t

namespace kiv::processor {

class PacketReader {
 public:
  // Every hand-over of a batch wakes the threads after the reader (the dispatch, a worker, the
  // publisher): a busy capture costs a few wake-ups per batch, so batches are large. A quiet
  // capture sends what it has whenever libpcap has nothing more ready, so no packet waits for
  // a batch to fill.
  static constexpr std::size_t kBatchSize = 250;
  // Room for the frames of a batch; a batch whose next frame would not fit is sent as it is.
  static constexpr std::size_t kBatchBytes = 192 * 1024;
  static constexpr std::size_t kQueueBatches = 4;  // 1000 packets

  // What libpcap counted since the previous look at its statistics (pcap_stats).
  struct Drops {
    std::uint32_t kernel = 0;     // no room in the kernel's buffer
    std::uint32_t interface = 0;  // dropped by the interface or its driver
    std::uint32_t received = 0;   // passed the filter, the dropped ones included
  };
  // Called on the reader's task when packets were dropped since the previous look.
  using DropReport = std::function<void(const Drops&)>;
  // How often a live capture looks at its statistics.
  static constexpr std::chrono::seconds kStatsInterval{1};

  enum class End { kRunning, kEndOfFile, kStopped, kFailed };
  struct Ending {
    End how = End::kRunning;
    std::string error;  // libpcap's text, for kFailed
  };

  // Starts the task on handle, decoding frames as linkType (DLT_*). live: the handle is a
  // non-blocking live capture whose descriptor can be waited on. onDrops, for a live capture:
  // the task looks at libpcap's statistics once a second and reports drops to it. A task that
  // waits for room in a full queue looks again once it reads on.
  PacketReader(pcap* handle, int linkType, bool live, DropReport onDrops = {});
  ~PacketReader();
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  // The packet stream: batches of at least one packet each. Closed once the task has ended;
  // it may have packets left in it then.
  base::Channel<PacketBatch>& Packets() { return packets_; }

  // Asks the task to read no further frame, hand over what it has read and close the queue.
  // Returns at once; the caller keeps taking from Packets() until it is closed.
  void FinishReading();
  // As FinishReading, after reading on for up to the read time-out (live captures).
  void DrainAndFinish();

  // Ends the task and waits for it; it leaves a wait on the capture at once.
  void Stop();

  Ending Ended() const;

 private:
  void run(std::stop_token stop);
  void finish(End how, std::string error);
  // Hands the batch over unless it is empty and starts a new one; false when the stream was
  // stopped or closed.
  bool flush(PacketBatch& batch, const std::stop_token& stop);
  // Waits until the capture may have packets, the pause is over, or Stop or FinishReading is
  // called.
  void waitReadable(int timeoutMs, bool onCapture);
  // Ends a wait in waitReadable at once.
  void wake();
  // Whether a finishing reader still reads (DrainAndFinish's time is not over).
  bool draining() const;
  // Takes back a wake-up already seen, so that the next wait waits.
  void clearWake();
  // Reports the drops since the previous look when a look is due.
  void checkDrops();

  pcap* handle_;
  const int linkType_;
  const bool live_;
  const DropReport onDrops_;
  std::chrono::steady_clock::time_point nextStats_;  // used by the task alone, like lastTotals_
  Drops lastTotals_;  // libpcap's counts since the capture opened, at the previous look
  int selectableFd_ = -1;
  base::UniqueFd wakeFd_;       // eventfd that Stop and FinishReading write to end a wait at once
  std::stop_source finishing_;  // requested by FinishReading
  // Steady-clock time until which a finishing reader still reads (DrainAndFinish), in
  // nanoseconds since the clock's epoch; 0: it does not.
  std::atomic<std::int64_t> drainUntil_{0};
  std::shared_ptr<PacketBatch::Pool> batches_;  // storage of finished batches, reused
  base::Channel<PacketBatch> packets_{kQueueBatches};
  mutable std::mutex endMu_;  // guards ending_
  Ending ending_;
  std::jthread thread_;  // last member: the task uses everything above
};

}  // namespace kiv::processor
