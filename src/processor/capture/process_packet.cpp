#include "processor/capture/process_packet.h"

#include "ip/address.h"
#include "processor/capture/choose_source.h"
#include "processor/capture/process_ajp13.h"
#include "processor/capture/process_http.h"
#include "processor/send_request.h"

namespace kiv::processor {
namespace {

// Shorter payloads cannot hold a request head worth reporting.
constexpr std::size_t kMinPayload = 50;

}  // namespace

bool CannotBeRequest(const Packet& packet, const config::Config& config) {
  if (!packet.TCP) return true;
  const auto payload = packet.Payload();
  if (payload.size() < kMinPayload) return true;
  // A request line starts with a method, a token, which holds no "/".
  static constexpr std::string_view kResponse = "HTTP/";
  return config.Protocol == "http" &&
         std::string_view(reinterpret_cast<const char*>(payload.data()), kResponse.size()) ==
             kResponse;
}

base::Status fillRequest(const Packet& packet, const config::Config& config, const ip::IP& ipPriv,
                         data::Request& request) {
  if (!packet.TCP) return base::Fail("the packet's TCP layer is empty");
  const auto payload = packet.Payload();
  if (payload.empty()) return base::Fail("the packets application layer is empty");
  if (payload.size() < kMinPayload) return base::Fail("application layer is too small");

  // An IPv4 layer wins over IPv6, so IPv6 carried in IPv4 reports the outer IPv4 addresses.
  // Written into the room the record's texts kept.
  if (const auto& layer = packet.IPv4 ? packet.IPv4 : packet.IPv6) {
    request.IpSrc.clear();
    ip::AppendAddress(request.IpSrc, layer->Src.Bytes());
    request.IpDst.clear();
    ip::AppendAddress(request.IpDst, layer->Dst.Bytes());
  }
  request.PortSrc = packet.TCP->SrcPort;
  request.PortDst = packet.TCP->DstPort;
  request.TcpSeq = packet.TCP->Seq;
  request.CreatedAt = packet.CreatedAt;

  if (config.Protocol == "http") {
    if (auto st = processHTTP(request, payload); !st) return st;
  } else if (config.Protocol == "ajp13") {
    if (auto st = processAJP13(request, payload); !st) return st;
  }
  // Any other protocol extracts nothing: the record keeps only its network fields.

  chooseSource(request, ipPriv, config.UseXForwardedAsSource);
  return {};
}

std::expected<data::Request, base::Error> buildRequest(const Packet& packet,
                                                       const config::Config& config,
                                                       const ip::IP& ipPriv) {
  data::Request request;
  if (auto st = fillRequest(packet, config, ipPriv, request); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return request;
}

base::Status processPacket(const Packet& packet, Channels& channels, const config::Config& config,
                           const ip::IP& ipPriv) {
  auto request = buildRequest(packet, config, ipPriv);
  if (!request) return std::unexpected(request.error());
  SendRequest(std::move(*request), config.Trace, channels);
  return {};
}

}  // namespace kiv::processor
