#include "processor/capture/packet_reader.h"

#include <pcap/pcap.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/metrics.h"
#include "processor/capture/packet_decoder.h"
#include "processor/capture/pcap_handle.h"

namespace kiv::processor {
namespace {

// A live read error that repeats this often in a row is taken as permanent.
constexpr int kMaxConsecutiveErrors = 100;
// The short pause after a passing read error.
constexpr int kErrorPauseMs = 10;

// Errors after which the device cannot deliver packets again.
bool permanent(std::string_view error) {
  return error.find("went down") != std::string_view::npos ||
         error.find("disappeared") != std::string_view::npos ||
         error.find("No such device") != std::string_view::npos;
}

// Batches alive at once: those in the queue, one being filled, and a few with the dispatch and
// the workers.
constexpr std::size_t kKeptBatches = PacketReader::kQueueBatches + 8;

// Copies one frame into the batch and decodes it there.
void addFrame(PacketBatch& batch, const pcap_pkthdr& header, const u_char* data, int linkType) {
  // The bytes never move once a packet views them: a frame that does not fit starts a new
  // batch (see PacketReader::run), and only an empty batch grows for a frame larger than its
  // room.
  if (batch.Bytes.capacity() - batch.Bytes.size() < header.caplen) {
    batch.Bytes.reserve(batch.Bytes.size() + header.caplen);
  }
  const std::size_t offset = batch.Bytes.size();
  batch.Bytes.insert(batch.Bytes.end(), data, data + header.caplen);
  Packet& packet = batch.Packets.emplace_back();
  packet.Data = std::span<const std::uint8_t>(batch.Bytes.data() + offset, header.caplen);
  packet.CreatedAt = static_cast<std::int64_t>(header.ts.tv_sec) * 1'000'000'000 +
                     static_cast<std::int64_t>(header.ts.tv_usec) * 1'000;
  DecodePacket(linkType, packet);
}

// libpcap's counts since the capture opened (pcap_stats), or nullopt when it has none.
std::optional<PacketReader::Drops> readTotals(pcap* handle) {
  pcap_stat stats{};
  if (pcap_stats(handle, &stats) != 0) return std::nullopt;
  return PacketReader::Drops{stats.ps_drop, stats.ps_ifdrop, stats.ps_recv};
}

}  // namespace

PacketReader::PacketReader(pcap* handle, int linkType, bool live, DropReport onDrops)
    : handle_(handle),
      linkType_(linkType),
      live_(live),
      onDrops_(live ? std::move(onDrops) : nullptr),
      batches_(PacketBatch::Pool::Make(kKeptBatches, kBatchBytes, kBatchSize)) {
  wakeFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (live_) selectableFd_ = pcap_get_selectable_fd(handle_);
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

PacketReader::~PacketReader() { Stop(); }

void PacketReader::wake() {
  if (!wakeFd_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = write(wakeFd_.get(), &one, sizeof one);
}

void PacketReader::FinishReading() {
  finishing_.request_stop();
  wake();
}

void PacketReader::DrainAndFinish() {
  // Every frame captured until now lies in a block the kernel hands over within the read
  // time-out; a little more covers the hand-over itself.
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(PcapHandle::kReadTimeoutMs + 100);
  drainUntil_.store(until.time_since_epoch().count(), std::memory_order_relaxed);
  FinishReading();
}

bool PacketReader::draining() const {
  const std::int64_t until = drainUntil_.load(std::memory_order_relaxed);
  return until != 0 && std::chrono::steady_clock::now().time_since_epoch().count() < until;
}

void PacketReader::clearWake() {
  std::uint64_t seen = 0;
  [[maybe_unused]] const auto n = read(wakeFd_.get(), &seen, sizeof seen);
}

void PacketReader::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  wake();
  thread_.join();
}

PacketReader::Ending PacketReader::Ended() const {
  std::lock_guard lock(endMu_);
  return ending_;
}

void PacketReader::finish(End how, std::string error) {
  {
    std::lock_guard lock(endMu_);
    ending_ = {how, std::move(error)};
  }
  packets_.Close();
}

void PacketReader::waitReadable(int timeoutMs, bool onCapture) {
  pollfd fds[2];
  nfds_t n = 0;
  if (wakeFd_) fds[n++] = {wakeFd_.get(), POLLIN, 0};
  if (onCapture && selectableFd_ >= 0) fds[n++] = {selectableFd_, POLLIN, 0};
  // Without a descriptor to wait on, the time-out alone paces the reads.
  if (!onCapture || selectableFd_ < 0) timeoutMs = std::min(timeoutMs, kErrorPauseMs);
  // An idle capture still looks at its counts when they are due.
  if (onDrops_) {
    const auto untilStats =
        std::chrono::ceil<std::chrono::milliseconds>(nextStats_ - std::chrono::steady_clock::now());
    timeoutMs = static_cast<int>(std::clamp<std::int64_t>(untilStats.count(), 0, timeoutMs));
  }
  while (poll(fds, n, timeoutMs) < 0 && errno == EINTR) {
  }
}

bool PacketReader::flush(PacketBatch& batch, const std::stop_token& stop) {
  if (batch.Packets.empty()) return true;
  // Counted a batch at a time: one add to the shared counter, not one per packet.
  base::Metrics::Get().PacketsCaptured.Add(batch.Packets.size());
  return packets_.Send(std::exchange(batch, batches_->Take()), stop);
}

void PacketReader::checkDrops() {
  if (!onDrops_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextStats_) return;
  nextStats_ = now + kStatsInterval;
  const std::optional<Drops> totals = readTotals(handle_);
  if (!totals) return;
  // libpcap's counters are cumulative and 32 bits wide: the unsigned differences stay right
  // across a wrap.
  const Drops drops{totals->kernel - lastTotals_.kernel, totals->interface - lastTotals_.interface,
                    totals->received - lastTotals_.received};
  lastTotals_ = *totals;
  auto& metrics = base::Metrics::Get();
  metrics.PacketsDropped.Add(drops.kernel);
  metrics.PacketsIfDropped.Add(drops.interface);
  if (drops.kernel > 0 || drops.interface > 0) onDrops_(drops);
}

void PacketReader::run(std::stop_token stop) {
  if (onDrops_) {
    // The counts at the start are the base of the first comparison.
    nextStats_ = std::chrono::steady_clock::now() + kStatsInterval;
    if (const std::optional<Drops> totals = readTotals(handle_)) lastTotals_ = *totals;
  }
  int consecutiveErrors = 0;
  PacketBatch batch = batches_->Take();
  const std::stop_token finishing = finishing_.get_token();
  bool drainStarted = false;
  while (!stop.stop_requested()) {
    if (finishing.stop_requested()) {
      if (!draining()) break;
      // The wake-up that announced the finish must not end every wait of the drain at once.
      if (!std::exchange(drainStarted, true)) clearWake();
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int rc = pcap_next_ex(handle_, &header, &data);
    if (rc == 1) {
      consecutiveErrors = 0;
      const bool full = batch.Bytes.capacity() - batch.Bytes.size() < header->caplen;
      if (full && !flush(batch, stop)) break;
      addFrame(batch, *header, data, linkType_);
      if (batch.Packets.size() == kBatchSize) {
        if (!flush(batch, stop)) break;
        checkDrops();
      }
      continue;
    }
    if (!flush(batch, stop)) break;
    checkDrops();
    if (rc == 0) {  // nothing ready yet
      // A draining reader waits out the rest of its drain; the check above ends it.
      waitReadable(finishing.stop_requested() ? kErrorPauseMs : PcapHandle::kReadTimeoutMs, true);
      continue;
    }
    if (rc == PCAP_ERROR_BREAK) {  // end of the file
      finish(live_ ? End::kStopped : End::kEndOfFile, "");
      return;
    }
    std::string error = pcap_geterr(handle_);
    if (!live_ || permanent(error) || ++consecutiveErrors >= kMaxConsecutiveErrors) {
      finish(End::kFailed, std::move(error));
      return;
    }
    waitReadable(kErrorPauseMs, false);
  }
  // Asked to finish: what was read is handed over as well (Stop still ends the wait for room).
  if (!stop.stop_requested()) flush(batch, stop);
  finish(End::kStopped, "");
}

}  // namespace kiv::processor
