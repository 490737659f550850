// libFuzzer target for the packet decoder, over every link type it knows, and for what the
// capture's workers do with a decoded packet (HTTP or AJP13 extraction, choice of the source
// address, the record's encoding).
//
// Input: one byte choosing the link type, one byte of settings (bit 0: AJP13 instead of HTTP,
// bit 1: X-Forwarded-For as source), then the frame. The frame is the tail of libFuzzer's
// buffer, so a read past its end is a read past the allocation.

#include <pcap/dlt.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "config/config.h"
#include "data/request.h"
#include "fuzz/fuzz_check.h"
#include "ip/ip.h"
#include "processor/capture/packet_decoder.h"
#include "processor/capture/process_packet.h"

namespace {

using kiv::fuzz::Require;

// DLT_* values the decoder takes, and LINKTYPE_RAW as capture files write it.
constexpr std::array<int, 9> kLinkTypes = {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2,
                                           DLT_NULL,   DLT_LOOP,      DLT_RAW,
                                           101,        DLT_IPV4,      DLT_IPV6};

void requireLayer(const std::optional<kiv::processor::IPLayer>& layer, std::size_t size) {
  if (!layer) return;
  Require(layer->Src.Bytes().size() == size && layer->Dst.Bytes().size() == size,
          "addresses have the size of their IP version");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const int linkType = kLinkTypes[bytes[0] % kLinkTypes.size()];
  const std::uint8_t settings = bytes[1];
  Require(kiv::processor::LinkTypeSupported(linkType), "the listed link types are supported");

  kiv::processor::Packet packet;
  packet.Data = std::span<const std::uint8_t>(bytes + 2, size - 2);
  packet.CreatedAt = 1'600'000'000'000'000'000;
  kiv::processor::DecodePacket(linkType, packet);

  Require(std::size_t{packet.PayloadOffset} + packet.PayloadSize <= packet.Data.size(),
          "the payload lies inside the frame");
  Require(packet.TCP.has_value() || packet.PayloadSize == 0, "only a TCP layer has a payload");
  Require(!packet.TCP.has_value() || packet.IPv4.has_value() || packet.IPv6.has_value(),
          "a TCP layer sits on an IP layer");
  requireLayer(packet.IPv4, 4);
  requireLayer(packet.IPv6, 16);

  kiv::config::Config config;
  config.Protocol = (settings & 1) != 0 ? "ajp13" : "http";
  config.UseXForwardedAsSource = (settings & 2) != 0;
  static const kiv::ip::IP ipPriv = kiv::ip::NewIP();
  const auto request = kiv::processor::buildRequest(packet, config, ipPriv);
  if (!request) {
    Require(!request.error().Text().empty(), "a refused packet says why");
    return 0;
  }
  Require(packet.TCP && request->PortSrc == packet.TCP->SrcPort &&
              request->PortDst == packet.TCP->DstPort && request->TcpSeq == packet.TCP->Seq,
          "the record carries the TCP layer's ports and sequence number");

  // What the publisher sends decodes to the same record.
  const auto wire = request->Marshal();
  Require(wire.has_value() && wire->size() == request->Size(), "Marshal writes Size() bytes");
  kiv::data::Request decoded;
  Require(
      decoded.Unmarshal(std::span<const std::uint8_t>(*wire)).has_value() && decoded == *request,
      "the encoded record decodes to itself");
  return 0;
}
