#include "processor/capture/pcap_handle.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace kiv::processor {
namespace {

constexpr std::size_t kFileBufferSize = 1 << 20;

}  // namespace

std::expected<std::unique_ptr<PcapHandle>, base::Error> PcapHandle::OpenLive(
    const std::string& device, std::int64_t snapshotLen, bool promiscuous) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  // libpcap takes any length outside its range (0 included) as its largest snapshot.
  const int snaplen = snapshotLen > 0 && snapshotLen <= INT_MAX ? static_cast<int>(snapshotLen) : 0;
  pcap_t* pcap =
      pcap_open_live(device.c_str(), snaplen, promiscuous ? 1 : 0, kReadTimeoutMs, errbuf);
  if (pcap == nullptr) return base::Fail(errbuf);
  std::unique_ptr<PcapHandle> handle(new PcapHandle(pcap, true, device));
  // With a read time-out the reader waits on the capture's descriptor itself, so reads must
  // never block.
  if (pcap_setnonblock(pcap, 1, errbuf) != 0) return base::Fail(errbuf);
  return handle;
}

std::expected<std::unique_ptr<PcapHandle>, base::Error> PcapHandle::OpenOffline(
    const std::string& path) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* pcap = nullptr;
  if (path == "-") {
    pcap = pcap_open_offline(path.c_str(), errbuf);  // standard input
  } else {
    // What pcap_open_offline does, but with a large stdio buffer: reading a big capture file
    // in 4 KiB reads costs more than decoding it.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
      char buf[256];
      // libpcap's own wording: the path and the system's text for errno, as it is.
      return base::Fail(path + ": " + strerror_r(errno, buf, sizeof buf));
    }
    // The C library sizes a buffer it allocates itself by the file system's block size, so
    // the buffer is ours; it must outlive the FILE, which pcap_close closes.
    auto buffer = std::make_unique<char[]>(kFileBufferSize);
    std::setvbuf(file, buffer.get(), _IOFBF, kFileBufferSize);
    pcap = pcap_fopen_offline(file, errbuf);  // owns file from here on, unless it fails
    if (pcap == nullptr) {
      std::fclose(file);
      return base::Fail(errbuf);
    }
    std::unique_ptr<PcapHandle> handle(new PcapHandle(pcap, false, ""));
    handle->fileBuffer_ = std::move(buffer);
    return handle;
  }
  if (pcap == nullptr) return base::Fail(errbuf);
  return std::unique_ptr<PcapHandle>(new PcapHandle(pcap, false, ""));
}

PcapHandle::~PcapHandle() { pcap_close(pcap_); }

base::Status PcapHandle::SetFilter(const std::string& expression) {
  bpf_u_int32 netmask = PCAP_NETMASK_UNKNOWN;
  if (live_) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    bpf_u_int32 net = 0, mask = 0;
    if (pcap_lookupnet(device_.c_str(), &net, &mask, errbuf) == 0) netmask = mask;
  }
  bpf_program program{};
  if (pcap_compile(pcap_, &program, expression.c_str(), 1, netmask) != 0) {
    return base::Fail(pcap_geterr(pcap_));
  }
  const int rc = pcap_setfilter(pcap_, &program);
  pcap_freecode(&program);
  if (rc != 0) return base::Fail(pcap_geterr(pcap_));
  return {};
}

int PcapHandle::LinkType() const { return pcap_datalink(pcap_); }

}  // namespace kiv::processor
