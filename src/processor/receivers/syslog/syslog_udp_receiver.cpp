#include "processor/receivers/syslog/syslog_udp_receiver.h"

#include <asio/post.hpp>
#include <chrono>
#include <utility>

#include "base/metrics.h"
#include "processor/log_pacing.h"
#include "processor/receivers/syslog/syslog_framing.h"
#include "processor/receivers/syslog/syslog_header.h"
#include "processor/receivers/syslog/syslog_socket_text.h"

namespace kiv::processor {
namespace {

using asio::ip::udp;

// Batches of datagrams waiting to be parsed.
constexpr std::size_t kBatchQueue = 4;
// Batches read at one wake-up before the UDP thread looks at its timer and the stop.
constexpr int kBatchesPerWake = 64;
// How often the kernel's drop count is read when no datagram brings it.
constexpr std::chrono::seconds kDropCheck{1};

}  // namespace

SyslogUdpReceiver::SyslogUdpReceiver(std::int64_t bufferSize)
    : bufferAsked_(bufferSize), datagrams_(kBatchQueue) {}

SyslogUdpReceiver::~SyslogUdpReceiver() {
  Shutdown();
  Wait();
}

base::Status SyslogUdpReceiver::Listen(const std::string& address, const udp::endpoint& at) {
  std::error_code ec;
  socket_.emplace(io_);
  if (socket_->open(at.protocol(), ec); ec) {
    return std::unexpected(ListenError("udp", address, "socket", ec));
  }
  bufferGranted_ = DatagramReader::SetReceiveBuffer(socket_->native_handle(), bufferAsked_);
  if (socket_->bind(at, ec); ec) return std::unexpected(ListenError("udp", address, "bind", ec));
  const udp::endpoint local = socket_->local_endpoint(ec);
  port_ = local.port();
  address_ = EndpointText(local);
  return {};
}

void SyslogUdpReceiver::Run(SyslogSink& sink) {
  sink_ = &sink;
  reader_.emplace(socket_->native_handle());
  waitDatagrams();
  scheduleDropCheck();
  thread_ = std::jthread([this] {
    io_.run();
    datagrams_.Close();
  });
  parseThread_ = std::jthread([this] { parseDatagrams(); });
}

void SyslogUdpReceiver::Shutdown() {
  if (shutdown_.exchange(true)) return;
  asio::post(io_, [this] { stop(); });
}

void SyslogUdpReceiver::Wait() {
  for (std::jthread* t : {&thread_, &parseThread_}) {
    if (t->joinable()) t->join();
  }
}

void SyslogUdpReceiver::waitDatagrams() {
  socket_->async_wait(udp::socket::wait_read, [this](const std::error_code& ec) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (!ec) readDatagrams(kBatchesPerWake);
    waitDatagrams();
  });
}

bool SyslogUdpReceiver::readDatagrams(int limit) {
  for (int round = 0; round < limit; ++round) {
    const auto got = reader_->Read();
    countDrops();
    if (got.empty()) return false;
    // Waits while the queue is full: the socket buffer takes the datagrams meanwhile.
    datagrams_.Send(batchOf(got));
    if (got.size() < DatagramReader::kBatch) return false;
  }
  return true;
}

SyslogUdpReceiver::DatagramBatch SyslogUdpReceiver::batchOf(
    std::span<const DatagramReader::Datagram> datagrams) {
  DatagramBatch batch;
  batch.received = processor::NowNanos();
  batch.entries.reserve(datagrams.size());
  std::size_t total = 0;
  for (const auto& d : datagrams) total += d.bytes.size();
  batch.bytes.reserve(total);
  for (const auto& d : datagrams) {
    batch.entries.push_back({batch.bytes.size(), d.bytes.size(), AddressText(*d.from)});
    batch.bytes.append(d.bytes);
  }
  return batch;
}

void SyslogUdpReceiver::countDrops() {
  const std::uint64_t seen = reader_->Dropped();
  const std::uint64_t before = dropped_.exchange(seen, std::memory_order_relaxed);
  if (seen > before) base::Metrics::Get().DatagramsDropped.Add(seen - before);
}

void SyslogUdpReceiver::scheduleDropCheck() {
  dropCheck_.expires_after(kDropCheck);
  dropCheck_.async_wait([this](const std::error_code& e) {
    if (!e) checkDrops();
  });
}

void SyslogUdpReceiver::checkDrops() {
  reader_->PollDrops();
  countDrops();
  if (!stopping_) scheduleDropCheck();
}

void SyslogUdpReceiver::stop() {
  stopping_ = true;
  std::error_code ec;
  socket_->cancel(ec);
  dropCheck_.cancel();
  // Datagrams that arrived before the stop are still taken, and the drops until then counted.
  while (readDatagrams(kBatchesPerWake)) {
  }
  reader_->PollDrops();
  countDrops();
  socket_->close(ec);
}

void SyslogUdpReceiver::parseDatagrams() {
  std::vector<DatagramBatch> waiting;
  std::vector<SyslogMessage> batch;
  while (datagrams_.ReceiveBatch(waiting)) {
    for (const DatagramBatch& b : waiting) {
      for (const auto& e : b.entries) {
        const auto text = DatagramMessage(std::string_view(b.bytes).substr(e.offset, e.size));
        if (!text) continue;
        batch.push_back(ParseSyslogMessage(*text, b.received));
        batch.back().client = e.client;
      }
    }
    // A sink that takes nothing any more drops the batch; the queue is still emptied so that
    // the receiving thread does not wait on it.
    if (!batch.empty()) sink_->Take(batch);
    batch.clear();
    waiting.clear();
  }
}

}  // namespace kiv::processor
