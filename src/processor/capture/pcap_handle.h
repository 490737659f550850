#pragma once
// PcapHandle: owns one open libpcap capture (pcap_t), live on a device or read from a capture
// file, and closes it when destroyed. The opening steps follow the order the capture needs:
// open, non-blocking mode, then network mask and filter as separate steps, so that a filter
// error leaves the capture open without a filter. Errors are libpcap's own texts.
//
// A handle is used by one reader task at a time; whoever closes it must first stop that task.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "base/error.h"

// libpcap's capture (pcap_t), named by its tag so that users of this header need not see
// pcap.h.
struct pcap;

namespace kiv::processor {

class PcapHandle {
 public:
  // How long a live read may wait for packets before libpcap hands over what it has.
  static constexpr int kReadTimeoutMs = 3000;

  // pcap_open_live(device, snapshotLen, promiscuous, 3 s), then non-blocking mode. A
  // bufferSize above zero sets the kernel buffer to that many bytes (pcap_set_buffer_size);
  // the capture is then opened step by step, with pcap_open_live's own error texts.
  static std::expected<std::unique_ptr<PcapHandle>, base::Error> OpenLive(
      const std::string& device, std::int64_t snapshotLen, bool promiscuous,
      std::int64_t bufferSize = 0);
  // pcap_open_offline(path): a pcap or pcapng capture file.
  static std::expected<std::unique_ptr<PcapHandle>, base::Error> OpenOffline(
      const std::string& path);

  ~PcapHandle();
  PcapHandle(const PcapHandle&) = delete;
  PcapHandle& operator=(const PcapHandle&) = delete;

  // Compiles expression (optimised, with the device's network mask, or libpcap's unknown mask
  // when the device has none or this is a file) and sets it as the filter.
  base::Status SetFilter(const std::string& expression);

  pcap* Get() const { return pcap_; }
  bool Live() const { return live_; }
  // libpcap's link-layer type (DLT_*).
  int LinkType() const;

 private:
  PcapHandle(pcap* handle, bool live, std::string device)
      : pcap_(handle), live_(live), device_(std::move(device)) {}

  pcap* pcap_;
  bool live_;
  std::string device_;
  std::unique_ptr<char[]> fileBuffer_;  // stdio buffer of a capture file; freed after pcap_
};

}  // namespace kiv::processor
