/*
 * Decodes one captured frame layer by layer, from the link header through nested IP headers to
 * TCP, recording results and errors in the Packet it is given. decodeLink picks the network layer
 * and moves off past the link header. DecodePacket then loops: an IP decoder returns an Upper with
 * the next protocol and its bounds, which feed either another IP round or decodeTCP. The range
 * [off, end) only narrows on the way in, so an inner layer cannot read past the datagram that
 * carries it. Nothing is shared between calls.
 */
#include "processor/capture/packet_decoder.h"

#include <pcap/dlt.h>

#include <algorithm>
#include <cstddef>

namespace kiv::processor {
namespace {

constexpr std::uint16_t kEtherIPv4 = 0x0800;
constexpr std::uint16_t kEtherIPv6 = 0x86DD;
constexpr std::uint16_t kEther8021Q = 0x8100;
constexpr std::uint16_t kEther8021AD = 0x88A8;
constexpr std::uint16_t kEtherQinQ = 0x9100;
constexpr std::uint8_t kProtoIPv4 = 4;
constexpr std::uint8_t kProtoTCP = 6;
constexpr std::uint8_t kProtoIPv6 = 41;
// Tunnels nest; a frame that nests deeper than this is taken as garbage.
constexpr int kMaxIPDepth = 8;
// LINKTYPE_RAW as written in capture files, in case libpcap does not map it to DLT_RAW.
constexpr int kLinkTypeRaw = 101;

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(std::uint16_t{p[0]} << 8 | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
  // Each byte is widened before its shift, because a promoted int would overflow when a byte of
  // 0x80 or more moves up 24 bits.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// kNone ends decoding. It comes with a DecodeError for a damaged or unsupported link header, but
// without one for a frame that simply carries something other than IP.
enum class Net { kNone, kIPv4, kIPv6 };

Net fromEtherType(std::uint16_t type) {
  if (type == kEtherIPv4) return Net::kIPv4;
  if (type == kEtherIPv6) return Net::kIPv6;
  return Net::kNone;
}

// Walks VLAN tags starting with the EtherType at data[off]; returns the network layer and
// leaves off at its first byte.
Net afterEtherType(std::span<const std::uint8_t> data, std::size_t& off, Packet& p,
                   std::uint16_t type) {
  while (type == kEther8021Q || type == kEther8021AD || type == kEtherQinQ) {
    // off stands just after the EtherType already read, so the 4 bytes checked are the tag's
    // control field and the next EtherType. On Ethernet with one tag, off is 14, the next type is
    // read from bytes 16 and 17, and off becomes 18.
    if (data.size() < off + 4) {
      p.DecodeError = "VLAN tag truncated";
      return Net::kNone;
    }
    type = be16(&data[off + 2]);
    off += 4;
  }
  return fromEtherType(type);
}

// BSD address-family values for IPv6 differ between systems.
Net fromAddressFamily(std::uint32_t family) {
  switch (family) {
    case 2:
      return Net::kIPv4;
    case 10:
    case 24:
    case 28:
    case 30:
      return Net::kIPv6;
    default:
      return Net::kNone;
  }
}

Net decodeLink(int linkType, std::span<const std::uint8_t> data, std::size_t& off, Packet& p) {
  switch (linkType) {
    case DLT_EN10MB: {
      if (data.size() < 14) {
        p.DecodeError = "Ethernet header truncated";
        return Net::kNone;
      }
      off = 14;
      return afterEtherType(data, off, p, be16(&data[12]));
    }
    case DLT_LINUX_SLL: {
      if (data.size() < 16) {
        p.DecodeError = "Linux cooked header truncated";
        return Net::kNone;
      }
      off = 16;
      return afterEtherType(data, off, p, be16(&data[14]));
    }
    case DLT_LINUX_SLL2: {
      if (data.size() < 20) {
        p.DecodeError = "Linux cooked v2 header truncated";
        return Net::kNone;
      }
      off = 20;
      // The v2 header starts with the protocol type, while v1 ends with it, so the type is read at
      // 0 although off skips all 20 bytes.
      return afterEtherType(data, off, p, be16(&data[0]));
    }
    case DLT_NULL:
    case DLT_LOOP: {
      if (data.size() < 4) {
        p.DecodeError = "loopback header truncated";
        return Net::kNone;
      }
      off = 4;
      std::uint32_t family = be32(&data[0]);
      // DLT_NULL holds the family in the byte order of the capturing host; small values tell
      // which one it was.
      if (linkType == DLT_NULL && (family & 0xFFFF0000u) != 0) {
        // A little-endian host writes family 2 as 02 00 00 00, which be32 reads as 0x02000000. The
        // upper half is not zero, so the bytes are reversed and give 2.
        family = std::uint32_t{data[3]} << 24 | std::uint32_t{data[2]} << 16 |
                 std::uint32_t{data[1]} << 8 | data[0];
      }
      return fromAddressFamily(family);
    }
    case DLT_RAW:
    case kLinkTypeRaw:
    case DLT_IPV4:
    case DLT_IPV6: {
      off = 0;
      if (data.empty()) {
        p.DecodeError = "empty frame";
        return Net::kNone;
      }
      // The version nibble decides for all four link types, even those that name one IP version: a
      // first byte of 0x45 gives 4.
      const int version = data[0] >> 4;
      if (version == 4) return Net::kIPv4;
      if (version == 6) return Net::kIPv6;
      p.DecodeError = "unknown IP version";
      return Net::kNone;
    }
    default:
      p.DecodeError = "unsupported link type";
      return Net::kNone;
  }
}

// The TCP header and payload in data[off, end).
void decodeTCP(std::span<const std::uint8_t> data, std::size_t off, std::size_t end, Packet& p) {
  if (end < off + 20) {
    p.DecodeError = "TCP header truncated";
    return;
  }
  // The upper four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes, 12 of them options.
  const std::size_t headerLen = static_cast<std::size_t>(data[off + 12] >> 4) * 4;
  if (headerLen < 20) {
    p.DecodeError = "invalid TCP data offset";
    return;
  }
  if (end < off + headerLen) {
    p.DecodeError = "TCP options truncated";
    return;
  }
  TCPLayer tcp;
  tcp.SrcPort = be16(&data[off]);
  tcp.DstPort = be16(&data[off + 2]);
  tcp.Seq = be32(&data[off + 4]);
  // Set only after every length check, so a packet with a TCP layer has its whole header in range.
  // The payload size may still be 0, as for a bare acknowledgement.
  p.TCP = tcp;
  p.PayloadOffset = static_cast<std::uint32_t>(off + headerLen);
  p.PayloadSize = static_cast<std::uint32_t>(end - off - headerLen);
}

template <std::uint8_t Size>
IPLayer addresses(const std::uint8_t* src, const std::uint8_t* dst) {
  return {ip::Address::Of<Size>(src), ip::Address::Of<Size>(dst)};
}

// The upper-layer protocol and its bounds, as found by an IP layer.
struct Upper {
  std::uint8_t protocol = 0;
  std::size_t off = 0, end = 0;
  // False both for a damaged header and for a fragment; only the former also sets DecodeError.
  bool ok = false;
};

Upper decodeIPv4(std::span<const std::uint8_t> data, std::size_t off, std::size_t end, Packet& p) {
  if (end < off + 20) {
    p.DecodeError = "IPv4 header truncated";
    return {};
  }
  const std::uint8_t* h = &data[off];
  if ((h[0] >> 4) != 4) {
    p.DecodeError = "IPv4 header has another version";
    return {};
  }
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, the smallest length
  // accepted.
  const std::size_t headerLen = std::size_t{h[0] & 0x0Fu} * 4;
  const std::size_t totalLen = be16(&h[2]);
  if (headerLen < 20 || end < off + headerLen) {
    p.DecodeError = "invalid IPv4 header length";
    return {};
  }
  if (totalLen < headerLen) {
    p.DecodeError = "invalid IPv4 total length";
    return {};
  }
  // The first IPv4 layer met wins, so in a tunnel the outer addresses stay. They are set before
  // the fragment test, so fragments keep them too.
  if (!p.IPv4) p.IPv4 = addresses<4>(&h[12], &h[16]);
  // Frames may carry padding after the datagram, or lose its tail to the snapshot length.
  const std::size_t datagramEnd = std::min(end, off + totalLen);
  const std::uint16_t fragment = be16(&h[6]);
  // 0x2000 is the more-fragments flag and 0x1FFF the offset. The first fragment is turned away as
  // well, while a set don't-fragment bit (0x4000) passes.
  if ((fragment & 0x2000) != 0 || (fragment & 0x1FFF) != 0) return {};  // fragments not joined
  // With off 14, a total length of 40 and a 60-byte frame, the end is 54, which keeps 6 bytes of
  // padding out of the payload.
  return {h[9], off + headerLen, datagramEnd, true};
}

Upper decodeIPv6(std::span<const std::uint8_t> data, std::size_t off, std::size_t end, Packet& p) {
  if (end < off + 40) {
    p.DecodeError = "IPv6 header truncated";
    return {};
  }
  const std::uint8_t* h = &data[off];
  if ((h[0] >> 4) != 6) {
    p.DecodeError = "IPv6 header has another version";
    return {};
  }
  if (!p.IPv6) p.IPv6 = addresses<16>(&h[8], &h[24]);
  const std::size_t payloadLen = be16(&h[4]);
  // A payload length of 0 announces a jumbogram: the datagram runs to the end of the frame.
  const std::size_t datagramEnd = payloadLen == 0 ? end : std::min(end, off + 40 + payloadLen);
  std::uint8_t next = h[6];
  std::size_t pos = off + 40;
  // Each header moves pos on by at least 8 bytes and is entered only if 8 bytes remain, so the
  // walk ends.
  while (true) {
    switch (next) {
      case 0:      // hop-by-hop options
      case 43:     // routing
      case 60:     // destination options
      case 135:    // mobility
      case 139:    // host identity protocol
      case 140: {  // shim6
        if (datagramEnd < pos + 8) {
          p.DecodeError = "IPv6 extension header truncated";
          return {};
        }
        const std::uint8_t following = data[pos];
        // The length byte leaves out the first 8 bytes: 0 means 8, 1 means 16. pos may now lie
        // beyond datagramEnd; the next round catches that before reading there.
        pos += (std::size_t{data[pos + 1]} + 1) * 8;
        next = following;
        break;
      }
      case 44: {  // fragment
        if (datagramEnd < pos + 8) {
          p.DecodeError = "IPv6 fragment header truncated";
          return {};
        }
        const std::uint16_t offsetAndFlag = be16(&data[pos + 2]);
        // The mask covers the offset and the more-fragments flag but not the two reserved bits. A
        // fragment header with both at zero holds a whole datagram, so the walk goes on.
        if ((offsetAndFlag & 0xFFF9) != 0) return {};  // a real fragment: not joined
        next = data[pos];
        pos += 8;
        break;
      }
      case 51: {  // authentication header
        if (datagramEnd < pos + 8) {
          p.DecodeError = "IPv6 authentication header truncated";
          return {};
        }
        const std::uint8_t following = data[pos];
        // Unlike the other headers, this one counts 4-byte units less 2: a length byte of 4 means
        // 24 bytes.
        pos += (std::size_t{data[pos + 1]} + 2) * 4;
        next = following;
        break;
      }
      default:
        // A number not listed above ends the chain. pos equal to datagramEnd is accepted and means
        // an empty upper layer.
        if (pos > datagramEnd) {
          p.DecodeError = "IPv6 extension header truncated";
          return {};
        }
        return {next, pos, datagramEnd, true};
    }
  }
}

}  // namespace

// Lists the same link types as the switch in decodeLink; a type added to one belongs in the other.
bool LinkTypeSupported(int linkType) {
  switch (linkType) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_NULL:
    case DLT_LOOP:
    case DLT_RAW:
    case kLinkTypeRaw:
    case DLT_IPV4:
    case DLT_IPV6:
      return true;
    default:
      return false;
  }
}

void DecodePacket(int linkType, Packet& p) {
  const std::span<const std::uint8_t> data(p.Data);
  std::size_t off = 0;
  Net net = decodeLink(linkType, data, off, p);
  std::size_t end = data.size();
  for (int depth = 0; depth < kMaxIPDepth && net != Net::kNone; ++depth) {
    const Upper up =
        net == Net::kIPv4 ? decodeIPv4(data, off, end, p) : decodeIPv6(data, off, end, p);
    if (!up.ok) return;
    off = up.off;
    end = up.end;
    switch (up.protocol) {
      case kProtoTCP:
        decodeTCP(data, off, end, p);
        return;
      case kProtoIPv4:
        net = Net::kIPv4;
        break;
      case kProtoIPv6:
        net = Net::kIPv6;
        break;
      default:
        return;
    }
  }
  // Reached with a network layer still pending only when all kMaxIPDepth rounds were used and the
  // last one announced yet another IP header.
  if (net != Net::kNone) p.DecodeError = "too many nested IP layers";
}

}  // namespace kiv::processor
