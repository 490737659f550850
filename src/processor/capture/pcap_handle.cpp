#include "processor/capture/pcap_handle.h"

#include <pcap/pcap.h>
#include <stdio_ext.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/unique_file.h"

namespace kiv::processor {
namespace {

constexpr std::size_t kFileBufferSize = 1 << 20;

// pcap_open_live with the kernel buffer size set before the capture is activated. Errors read
// as pcap_open_live writes them, so that the option changes nothing but the buffer.
pcap_t* openWithBuffer(const std::string& device, int snaplen, bool promiscuous, int bufferSize,
                       char* errbuf) {
  pcap_t* pcap = pcap_create(device.c_str(), errbuf);
  if (pcap == nullptr) return nullptr;
  int status = pcap_set_snaplen(pcap, snaplen);
  if (status == 0) status = pcap_set_promisc(pcap, promiscuous ? 1 : 0);
  if (status == 0) status = pcap_set_timeout(pcap, PcapHandle::kReadTimeoutMs);
  if (status == 0) status = pcap_set_buffer_size(pcap, bufferSize);
  if (status == 0) status = pcap_activate(pcap);
  if (status >= 0) return pcap;  // a warning (such as promiscuous mode on "any") is no failure
  if (status == PCAP_ERROR) {
    std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %.*s", device.c_str(), PCAP_ERRBUF_SIZE - 3,
                  pcap_geterr(pcap));
  } else if ((status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
              status == PCAP_ERROR_PROMISC_PERM_DENIED) &&
             pcap_geterr(pcap)[0] != '\0') {
    std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s (%.*s)", device.c_str(),
                  pcap_statustostr(status), PCAP_ERRBUF_SIZE - 6, pcap_geterr(pcap));
  } else {
    std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", device.c_str(), pcap_statustostr(status));
  }
  pcap_close(pcap);
  return nullptr;
}

}  // namespace

std::expected<std::unique_ptr<PcapHandle>, base::Error> PcapHandle::OpenLive(
    const std::string& device, std::int64_t snapshotLen, bool promiscuous,
    std::int64_t bufferSize) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  // libpcap takes any length outside its range (0 included) as its largest snapshot.
  const int snaplen = snapshotLen > 0 && snapshotLen <= INT_MAX ? static_cast<int>(snapshotLen) : 0;
  // The kernel caps a buffer beyond what it allows; libpcap's int cannot go further anyway.
  const int buffer =
      bufferSize > INT_MAX ? INT_MAX : static_cast<int>(std::max<std::int64_t>(bufferSize, 0));
  pcap_t* pcap = buffer > 0 ? openWithBuffer(device, snaplen, promiscuous, buffer, errbuf)
                            : pcap_open_live(device.c_str(), snaplen, promiscuous ? 1 : 0,
                                             kReadTimeoutMs, errbuf);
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
    // The C library sizes a buffer it allocates itself by the file system's block size, so
    // the buffer is ours; it must outlive the FILE, which pcap_close closes.
    auto buffer = std::make_unique<char[]>(kFileBufferSize);
    base::UniqueFile file(std::fopen(path.c_str(), "rb"));
    if (!file) {
      char buf[256];
      // libpcap's own wording: the path and the system's text for errno, as it is.
      return base::Fail(path + ": " + strerror_r(errno, buf, sizeof buf));
    }
    std::setvbuf(file.get(), buffer.get(), _IOFBF, kFileBufferSize);
    // Only the packet reader's thread reads the file, so the C library need not lock it for
    // each of the two reads a packet takes.
    __fsetlocking(file.get(), FSETLOCKING_BYCALLER);
    pcap = pcap_fopen_offline(file.get(), errbuf);
    if (pcap == nullptr) return base::Fail(errbuf);
    file.release();  // pcap_close closes it from here on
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
