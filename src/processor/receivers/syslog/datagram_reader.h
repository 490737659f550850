#pragma once
// DatagramReader: takes the datagrams waiting on a UDP socket in batches (one recvmmsg call for
// up to kBatch of them) and keeps count of the datagrams the kernel dropped on that socket
// because its receive buffer was full: the count arrives with every datagram read (SO_RXQ_OVFL)
// and can be asked for at any time (SO_MEMINFO), which catches drops that no datagram followed.
//
// The socket belongs to the caller and must stay open while Read or PollDrops runs. One thread
// reads at a time; the views that Read returns stay valid until the next Read.

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::processor {

class DatagramReader {
 public:
  static constexpr std::size_t kBatch = 32;

  struct Datagram {
    std::string_view bytes;
    const sockaddr_storage* from = nullptr;  // the sender's address
  };

  // Asks the kernel to tell the drops with each datagram (SO_RXQ_OVFL).
  explicit DatagramReader(int fd);

  // Sets the socket's receive buffer to bytes: SO_RCVBUFFORCE, which only a privileged process
  // may use and which passes net.core.rmem_max, else SO_RCVBUF, which the kernel caps there.
  // Returns the size the kernel granted.
  static std::int64_t SetReceiveBuffer(int fd, std::int64_t bytes);

  // The datagrams waiting now, at most kBatch; empty when none waits (or the read failed).
  std::span<const Datagram> Read();

  // Reads the kernel's drop count anew. Returns the drops since the last look (Read or here).
  std::uint64_t PollDrops();
  // The drops seen since the reader was made.
  std::uint64_t Dropped() const { return dropped_; }

 private:
  // Takes the kernel's cumulative (32-bit, wrapping) drop count; returns what it added.
  std::uint64_t noteKernelCount(std::uint32_t count);

  int fd_;
  std::vector<char> buffers_;  // kBatch slots of the largest datagram
  std::vector<char> control_;  // kBatch slots for the drop count
  std::vector<sockaddr_storage> from_;
  std::vector<Datagram> read_;
  std::uint32_t kernelCount_ = 0;
  std::uint64_t dropped_ = 0;
};

// "ip:port", with an IPv6 address in brackets.
std::string AddressText(const sockaddr_storage& address);

}  // namespace kiv::processor
