#pragma once
// SyslogUdpReceiver: the UDP side of the syslog server, one message per datagram.
//
// One thread waits for the socket and takes what waits in it in batches (DatagramReader) into a
// queue of a few batches; another parses them and gives each batch's messages to the sink. Each
// datagram may be up to 65,536 bytes. The socket's receive buffer is what holds a burst while
// the threads are busy; what does not fit the kernel drops, and those drops are counted
// (DatagramsDropped, and the metrics page) as datagrams bring them and looked at again every
// second.
//
// Listen binds the socket; Run starts the threads, and what arrived in between waits in the
// socket. Shutdown takes in what waits in the socket, counts the drops until then and lets the
// threads end once the sink has had every datagram; Wait returns when they have. Both may be
// called from any thread; the destructor does both. The sink belongs to the caller and must
// outlive the threads.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "processor/receivers/syslog/datagram_reader.h"
#include "processor/receivers/syslog/syslog_sink.h"

namespace kiv::processor {

class SyslogUdpReceiver {
 public:
  // bufferSize: the receive buffer asked for the socket, in bytes.
  explicit SyslogUdpReceiver(std::int64_t bufferSize);
  ~SyslogUdpReceiver();
  SyslogUdpReceiver(const SyslogUdpReceiver&) = delete;
  SyslogUdpReceiver& operator=(const SyslogUdpReceiver&) = delete;

  // Binds a socket at at (port 0: one the system chooses), in place of any bound before.
  // address: the listen address as the operator wrote it, for the failure
  // "listen udp <address>: socket|bind: <reason>".
  base::Status Listen(const std::string& address, const asio::ip::udp::endpoint& at);

  std::uint16_t Port() const { return port_; }
  // The address bound, "127.0.0.1:4514".
  const std::string& Address() const { return address_; }
  // The receive buffer asked for, and the one the kernel granted (less when
  // net.core.rmem_max caps it).
  std::int64_t BufferAsked() const { return bufferAsked_; }
  std::int64_t BufferGranted() const { return bufferGranted_; }
  // Datagrams the kernel dropped since the socket was bound, as last seen (at most a second
  // ago while running; exact once Wait has returned).
  std::uint64_t DatagramsDropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Starts the threads, which give what they read to sink. Called once, after Listen.
  void Run(SyslogSink& sink);
  void Shutdown();
  void Wait();

 private:
  // The datagrams of one read, copied out of the reader's buffers.
  struct DatagramBatch {
    struct Entry {
      std::size_t offset = 0, size = 0;
      std::string client;
    };
    std::string bytes;
    std::vector<Entry> entries;
    std::int64_t received = 0;
  };
  static DatagramBatch batchOf(std::span<const DatagramReader::Datagram> datagrams);

  void waitDatagrams();
  // Reads what waits in the socket, at most limit batches; false when the socket had no more.
  bool readDatagrams(int limit);
  void scheduleDropCheck();
  void checkDrops();
  void countDrops();
  void stop();
  void parseDatagrams();

  const std::int64_t bufferAsked_;
  std::int64_t bufferGranted_ = 0;
  std::uint16_t port_ = 0;
  std::string address_;
  SyslogSink* sink_ = nullptr;
  asio::io_context io_{1};
  std::optional<asio::ip::udp::socket> socket_;
  std::optional<DatagramReader> reader_;  // the UDP thread's, once running
  asio::steady_timer dropCheck_{io_};
  bool stopping_ = false;                  // the UDP thread's
  std::atomic<std::uint64_t> dropped_{0};  // written by the UDP thread only
  std::atomic<bool> shutdown_{false};
  base::Channel<DatagramBatch> datagrams_;
  // Last: they use everything above.
  std::jthread thread_, parseThread_;
};

}  // namespace kiv::processor
