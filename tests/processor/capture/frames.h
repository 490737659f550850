#pragma once
// Crafted frames for the capture tests: TCP segments wrapped in IPv4/IPv6 and in each link
// layer the decoder knows, and capture files written with libpcap's dump API.

#include <pcap/pcap.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::processor::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts);
Bytes FromText(std::string_view text);

// A TCP header of 20 bytes (or more with optionBytes of NOP options) followed by payload.
Bytes Tcp(std::uint16_t srcPort, std::uint16_t dstPort, std::uint32_t seq, std::string_view payload,
          std::uint8_t flags = 0x18, int optionBytes = 0);

// IPv4 around body; fragment is the flags/offset field (0x2000 = more fragments).
Bytes IPv4(const std::string& src, const std::string& dst, std::uint8_t protocol, const Bytes& body,
           std::uint16_t fragment = 0);
// IPv6 around body; nextHeader names what body starts with.
Bytes IPv6(const std::string& src, const std::string& dst, std::uint8_t nextHeader,
           const Bytes& body);
// An IPv6 extension header of 8 bytes (hop-by-hop, routing, destination options).
Bytes IPv6Extension(std::uint8_t nextHeader, const Bytes& body);
// An IPv6 fragment header; offsetAndFlags as on the wire (offset << 3 | more-fragments).
Bytes IPv6Fragment(std::uint8_t nextHeader, std::uint16_t offsetAndFlags, const Bytes& body);

// Link layers around an IP datagram.
Bytes Ethernet(std::uint16_t etherType, const Bytes& body,
               const std::vector<std::uint16_t>& vlanTpids = {});
Bytes LinuxSll(std::uint16_t protocol, const Bytes& body);
Bytes LinuxSll2(std::uint16_t protocol, const Bytes& body);
Bytes BsdNull(std::uint32_t family, const Bytes& body, bool littleEndian);
Bytes BsdLoop(std::uint32_t family, const Bytes& body);

// The usual case: Ethernet, IPv4, TCP with payload.
Bytes EthernetTcp4(const std::string& src, const std::string& dst, std::uint16_t srcPort,
                   std::uint16_t dstPort, std::uint32_t seq, std::string_view payload,
                   std::uint8_t flags = 0x18);
Bytes EthernetTcp6(const std::string& src, const std::string& dst, std::uint16_t srcPort,
                   std::uint16_t dstPort, std::uint32_t seq, std::string_view payload);

// Writes a pcap file through pcap_dump; closed by the destructor or Close.
class PcapFileWriter {
 public:
  PcapFileWriter(const std::string& path, int linkType, int snapLen = 65535);
  ~PcapFileWriter();
  void Write(const Bytes& frame, std::int64_t seconds, std::int32_t micros);
  void Close();

 private:
  pcap_t* dead_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
};

}  // namespace kiv::processor::testing
