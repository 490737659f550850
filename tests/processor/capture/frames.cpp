/*
 * Builds packets as byte vectors from the inside out: each layer function takes the finished bytes
 * of the layer above and returns a new vector with its own header in front. This order lets the IP
 * headers take their length fields from the body's size. Multi-byte fields go through the
 * big-endian helpers, except for the little-endian form of one link header. The writer then stores
 * finished frames in a capture file, which is complete once it has been closed.
 */
#include "frames.h"

#include <arpa/inet.h>

#include <stdexcept>

namespace kiv::processor::testing {
namespace {

// Appends the high byte first, whatever the host's byte order: 0x1234 becomes 12 34.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// The result is in network order and goes into a header as it is. Text that doesn't parse in the
// given family, such as an IPv6 address passed with AF_INET, throws.
Bytes addr(int family, const std::string& text) {
  Bytes out(family == AF_INET ? 4 : 16);
  if (inet_pton(family, text.c_str(), out.data()) != 1) {
    throw std::invalid_argument("bad address " + text);
  }
  return out;
}

}  // namespace

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes FromText(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes Tcp(std::uint16_t srcPort, std::uint16_t dstPort, std::uint32_t seq, std::string_view payload,
          std::uint8_t flags, int optionBytes) {
  Bytes b;
  put16(b, srcPort);
  put16(b, dstPort);
  put32(b, seq);
  put32(b, 0);  // acknowledgement
  // The high nibble holds the header length in 32-bit words: 4 option bytes give 24 / 4 = 6, so
  // 0x60. optionBytes must be a multiple of 4, at most 40, or the nibble won't match the bytes
  // written.
  b.push_back(static_cast<std::uint8_t>(((20 + optionBytes) / 4) << 4));
  b.push_back(flags);
  put16(b, 65535);  // window
  put16(b, 0);      // checksum: not checked by the decoder
  put16(b, 0);      // urgent pointer
  for (int i = 0; i < optionBytes; ++i) b.push_back(1);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes IPv4(const std::string& src, const std::string& dst, std::uint8_t protocol, const Bytes& body,
           std::uint16_t fragment) {
  Bytes b;
  // Version 4 and a header of 5 words, so 20 bytes without options.
  b.push_back(0x45);
  b.push_back(0);
  // The total length counts this header too: a 20-byte body gives 40. IPv6 below counts only what
  // follows its fixed header, so the same body gives 20 there.
  put16(b, static_cast<std::uint16_t>(20 + body.size()));
  put16(b, 0x1234);  // identification
  put16(b, fragment);
  b.push_back(64);
  b.push_back(protocol);
  put16(b, 0);
  return Concat({b, addr(AF_INET, src), addr(AF_INET, dst), body});
}

Bytes IPv6(const std::string& src, const std::string& dst, std::uint8_t nextHeader,
           const Bytes& body) {
  Bytes b;
  put32(b, 0x60000000);
  put16(b, static_cast<std::uint16_t>(body.size()));
  b.push_back(nextHeader);
  b.push_back(64);
  return Concat({b, addr(AF_INET6, src), addr(AF_INET6, dst), body});
}

Bytes IPv6Extension(std::uint8_t nextHeader, const Bytes& body) {
  // The second byte counts 8-byte units beyond the first, hence 0. Extensions chain by nesting:
  // IPv6(src, dst, 0, IPv6Extension(6, tcp)) puts a hop-by-hop header before TCP.
  Bytes b = {nextHeader, 0, 1, 4, 0, 0, 0, 0};  // PadN option filling the 8 bytes
  return Concat({b, body});
}

Bytes IPv6Fragment(std::uint8_t nextHeader, std::uint16_t offsetAndFlags, const Bytes& body) {
  Bytes b = {nextHeader, 0};
  put16(b, offsetAndFlags);
  put32(b, 0xabcdef);
  return Concat({b, body});
}

Bytes Ethernet(std::uint16_t etherType, const Bytes& body,
               const std::vector<std::uint16_t>& vlanTpids) {
  Bytes b = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
  // Tags are written outermost first, and etherType comes after the last one: {0x88A8, 0x8100}
  // around IPv4 gives 88A8 0064 8100 0064 0800.
  for (std::uint16_t tpid : vlanTpids) {
    put16(b, tpid);
    put16(b, 100);  // VLAN id
  }
  put16(b, etherType);
  return Concat({b, body});
}

Bytes LinuxSll(std::uint16_t protocol, const Bytes& body) {
  Bytes b;
  put16(b, 0);  // packet type: to us
  put16(b, 1);  // ARPHRD_ETHER
  put16(b, 6);
  // The address field is always 8 bytes wide; the length of 6 written before it marks the last two
  // as padding.
  for (int i = 0; i < 8; ++i) b.push_back(i < 6 ? 0x02 : 0);
  put16(b, protocol);
  return Concat({b, body});
}

Bytes LinuxSll2(std::uint16_t protocol, const Bytes& body) {
  Bytes b;
  // Unlike in LinuxSll, the protocol opens the header, which is 20 bytes long instead of 16.
  put16(b, protocol);
  put16(b, 0);  // reserved
  put32(b, 2);  // interface index
  put16(b, 1);  // ARPHRD_ETHER
  b.push_back(0);
  b.push_back(6);
  for (int i = 0; i < 8; ++i) b.push_back(i < 6 ? 0x02 : 0);
  return Concat({b, body});
}

Bytes BsdNull(std::uint32_t family, const Bytes& body, bool littleEndian) {
  Bytes b;
  if (littleEndian) {
    // Family 2 becomes 02 00 00 00 here and 00 00 00 02 in the other branch. This link type uses
    // the byte order of the capturing machine, so a reader can meet both.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(family >> (8 * i)));
  } else {
    put32(b, family);
  }
  return Concat({b, body});
}

Bytes BsdLoop(std::uint32_t family, const Bytes& body) {
  Bytes b;
  put32(b, family);
  return Concat({b, body});
}

Bytes EthernetTcp4(const std::string& src, const std::string& dst, std::uint16_t srcPort,
                   std::uint16_t dstPort, std::uint32_t seq, std::string_view payload,
                   std::uint8_t flags) {
  return Ethernet(0x0800, IPv4(src, dst, 6, Tcp(srcPort, dstPort, seq, payload, flags)));
}

Bytes EthernetTcp6(const std::string& src, const std::string& dst, std::uint16_t srcPort,
                   std::uint16_t dstPort, std::uint32_t seq, std::string_view payload) {
  return Ethernet(0x86DD, IPv6(src, dst, 6, Tcp(srcPort, dstPort, seq, payload)));
}

PcapFileWriter::PcapFileWriter(const std::string& path, int linkType, int snapLen) {
  // A dead handle captures nothing; it supplies the link type and snapshot length for the file
  // header.
  dead_ = pcap_open_dead(linkType, snapLen);
  dumper_ = pcap_dump_open(dead_, path.c_str());
  if (dumper_ == nullptr) throw std::runtime_error(pcap_geterr(dead_));
}

PcapFileWriter::~PcapFileWriter() {
  Close();
  if (dead_ != nullptr) pcap_close(dead_);
}

void PcapFileWriter::Write(const Bytes& frame, std::int64_t seconds, std::int32_t micros) {
  pcap_pkthdr header{};
  header.ts.tv_sec = seconds;
  header.ts.tv_usec = micros;
  // Equal lengths mark the frame as captured whole. Write must not be called after Close, which
  // clears the dumper.
  header.caplen = static_cast<bpf_u_int32>(frame.size());
  header.len = static_cast<bpf_u_int32>(frame.size());
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frame.data());
}

void PcapFileWriter::Close() {
  if (dumper_ != nullptr) {
    // Closing flushes buffered packets, so call this before reading the file. Clearing the pointer
    // makes a second call, including the destructor's, do nothing.
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
  }
}

}  // namespace kiv::processor::testing
