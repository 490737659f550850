#include "processor/capture/process_ajp13.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "ajp13/ajp13.h"
#include "ip/address.h"

namespace kiv::processor {
namespace {

// Headers copied into the record, matched by exact name. The coded headers arrive with these
// names; the X- headers only match when the web server sent them in exactly this case.
constexpr std::array<std::pair<std::string_view, std::string data::Request::*>, 10> kHeaderFields =
    {{
        {"Referer", &data::Request::Referer},
        {"Connection", &data::Request::Connection},
        {"X-Forwarded-For", &data::Request::XForwardedFor},
        {"X-Real-IP", &data::Request::XRealIP},
        {"X-Requested-With", &data::Request::XRequestedWith},
        {"Accept-Encoding", &data::Request::AcceptEncoding},
        {"Accept-Language", &data::Request::AcceptLanguage},
        {"User-Agent", &data::Request::UserAgent},
        {"Accept", &data::Request::Accept},
        {"Cookie", &data::Request::Cookie},
    }};

// How an absent address prints in the records consumers already receive.
constexpr std::string_view kNoAddress = "<nil>";

}  // namespace

base::Status processAJP13(data::Request& request, std::span<const std::uint8_t> payload) {
  auto parsed = ajp13::Parse(payload);
  if (!parsed) {
    return base::Fail(fmt::format("Failed to parse AJP13 request: {}", parsed.error().Text()));
  }
  ajp13::AJP13& packet = *parsed;

  request.Url = std::move(packet.URI);
  request.Method = packet.Method();
  request.Host = std::move(packet.Server);
  request.Protocol = std::move(packet.Version);
  request.Source =
      packet.RemoteAddr ? ip::FormatAddress(packet.RemoteAddr->Bytes()) : std::string(kNoAddress);
  request.Origin = request.Source;

  for (const auto& [name, field] : kHeaderFields) {
    if (auto value = packet.Header(name)) request.*field = *value;
  }
  if (auto host = packet.Header("X-Forwarded-Host")) request.Host = *host;
  return {};
}

}  // namespace kiv::processor
