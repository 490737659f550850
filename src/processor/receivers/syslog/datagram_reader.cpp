/*
 * Receives UDP datagrams in batches into storage allocated once, and keeps a running total of
 * those the kernel dropped. Read points each slot of a batch at its own piece of the shared
 * buffers, makes one non-blocking call and returns views into those buffers, so the next Read
 * overwrites them. Drop counts reach noteKernelCount by two routes, control data in Read and a
 * socket query in PollDrops, and both advance the same two counters without a lock.
 */
#include "processor/receivers/syslog/datagram_reader.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "processor/receivers/syslog/syslog_framing.h"

namespace kiv::processor {
namespace {

// CMSG_SPACE adds the control header and alignment padding to the four bytes of the count, so
// slots laid end to end stay aligned for a cmsghdr.
constexpr std::size_t kControlSlot = CMSG_SPACE(sizeof(std::uint32_t));

}  // namespace

DatagramReader::DatagramReader(int fd)
    : fd_(fd), buffers_(kBatch * kMaxSyslogFrame), control_(kBatch * kControlSlot), from_(kBatch) {
  const int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  read_.reserve(kBatch);
}

std::int64_t DatagramReader::SetReceiveBuffer(int fd, std::int64_t bytes) {
  // The kernel doubles what it is asked for (its bookkeeping counts in that room) and reports
  // the doubled size.
  const int asked = static_cast<int>(std::clamp<std::int64_t>(bytes, 0, INT_MAX / 2));
  // The forced variant fails without the privilege for it. The result of the plain one is not
  // checked, because the size read back below tells what is really in effect.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
  }
  int granted = 0;
  socklen_t size = sizeof granted;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size) != 0) return 0;
  return granted / 2;
}

std::span<const DatagramReader::Datagram> DatagramReader::Read() {
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  std::memset(msgs, 0, sizeof msgs);
  for (std::size_t i = 0; i < kBatch; ++i) {
    // One slot holds 65,536 bytes, more than the 65,507 a UDP datagram over IPv4 can carry, so
    // such a datagram is not cut short.
    iov[i] = {buffers_.data() + i * kMaxSyslogFrame, kMaxSyslogFrame};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from_[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_control = control_.data() + i * kControlSlot;
    msgs[i].msg_hdr.msg_controllen = kControlSlot;
  }
  read_.clear();
  // On failure n is -1: the loop does not run and the cleared read_ is returned empty, just as
  // when nothing waits.
  const int n = recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
  for (int i = 0; i < n; ++i) {
    msghdr& h = msgs[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
      std::uint32_t count = 0;
      std::memcpy(&count, CMSG_DATA(c), sizeof count);
      noteKernelCount(count);
    }
    read_.push_back({std::string_view(static_cast<const char*>(iov[i].iov_base), msgs[i].msg_len),
                     &from_[static_cast<std::size_t>(i)]});
  }
  return read_;
}

std::uint64_t DatagramReader::PollDrops() {
  std::uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t size = sizeof meminfo;
  if (getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, meminfo, &size) != 0 ||
      size <= SK_MEMINFO_DROPS * sizeof(std::uint32_t)) {
    return 0;
  }
  return noteKernelCount(meminfo[SK_MEMINFO_DROPS]);
}

std::uint64_t DatagramReader::noteKernelCount(std::uint32_t count) {
  // Both ways of looking read the same cumulative count; one seen earlier than the last may
  // come late, and is then behind. The difference is taken in 32 bits, so a wrap is no jump.
  const std::uint32_t added = count - kernelCount_;
  // With 4294967290 seen last, a count of 5 after the wrap adds 11. With 100 seen last, a late 97
  // gives 4294967293, which is over half the range and is ignored.
  if (added == 0 || added > UINT32_MAX / 2) return 0;
  kernelCount_ = count;
  dropped_ += added;
  return added;
}

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(address);
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace kiv::processor
