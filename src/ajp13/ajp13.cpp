#include "ajp13/ajp13.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "ajp13/header_code.h"
#include "base/format.h"

namespace kiv::ajp13 {
namespace {

constexpr std::size_t kHeaderSize = 4;  // magic and data length
constexpr std::uint16_t kNullString = 0xFFFF;

// Big-endian 16-bit value at data[at]; the caller has checked that both bytes are there.
std::uint16_t be16(std::span<const std::uint8_t> data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
}

base::Error payloadTooShort(std::size_t need, std::size_t have) {
  return base::Error(fmt::format(
      "The payload should be {} bytes long is actually only {} bytes long", need, have));
}

std::string_view textAt(std::span<const std::uint8_t> data, std::size_t at, std::size_t n) {
  return {reinterpret_cast<const char*>(data.data() + at), n};
}

// A length-prefixed text at offset p: 2 bytes of length N, N bytes and a terminating byte whose
// value the protocol fixes as 0 but which is not examined. With allow_null, the length 0xFFFF
// marks a null text of 2 bytes that leaves the field empty (nullopt). Advances p past it.
std::expected<std::optional<std::string_view>, base::Error> readString(
    std::span<const std::uint8_t> data, std::size_t& p, std::string_view label, bool allow_null) {
  if (auto ok = checkLength(data, p + 2, label); !ok) return std::unexpected(ok.error());
  const std::size_t n = be16(data, p);
  if (allow_null && n == kNullString) {
    p += 2;
    return std::nullopt;
  }
  if (auto ok = checkLength(data, p + n + 3, label); !ok) return std::unexpected(ok.error());
  const auto text = textAt(data, p + 2, n);
  p += n + 3;
  return text;
}

}  // namespace

base::Status checkLength(std::span<const std::uint8_t> data, std::size_t need,
                         std::string_view label) {
  if (data.size() < need) {
    return base::Fail(fmt::format("{}: need {} bytes but have {}", label, need, data.size()));
  }
  return {};
}

std::optional<std::string_view> AJP13::Header(std::string_view name) const {
  const auto it = headers_.find(name);
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

base::Status AJP13::parseForwardRequest(std::span<const std::uint8_t> data) {
  if (auto ok = checkLength(data, 2, "parseForwardRequest/Method"); !ok) return ok;
  method_.code = data[1];
  std::size_t p = 2;

  // The five texts in the order they are sent; a null text leaves its field empty.
  constexpr std::array<std::string_view, 5> kLabels = {
      "parseForwardRequest/Version", "parseForwardRequest/URI", "parseForwardRequest/RemoteAddr",
      "parseForwardRequest/RemoteHost", "parseForwardRequest/Server"};
  std::array<std::string_view, kLabels.size()> texts;
  for (std::size_t i = 0; i < kLabels.size(); ++i) {
    auto text = readString(data, p, kLabels[i], /*allow_null=*/true);
    if (!text) return std::unexpected(text.error());
    texts[i] = text->value_or(std::string_view());
  }
  Version = texts[0];
  URI = texts[1];
  // A null address and an empty one both parse to none.
  RemoteAddr = ip::ParseAddress(texts[2]);
  RemoteHost = texts[3];
  Server = texts[4];

  if (auto ok = checkLength(data, p + 2, "parseForwardRequest/Port"); !ok) return ok;
  Port = be16(data, p);
  if (auto ok = checkLength(data, p + 3, "parseForwardRequest/SSL"); !ok) return ok;
  SSL = data[p + 2] == 1;
  if (auto ok = checkLength(data, p + 5, "parseForwardRequest/HeaderCount"); !ok) return ok;
  const std::size_t count = be16(data, p + 3);
  std::size_t w = p + 5;

  HeaderMap headers;
  for (std::size_t i = 0; i < count; ++i) {
    // Both kinds of entry start with two bytes: a code or the length of the name.
    if (auto ok = checkLength(data, w + 2, "parseForwardRequest/HeaderName"); !ok) return ok;
    const bool coded = data[w] == kCodedHeaderPrefix;
    std::string_view name;
    if (coded) {
      name = CodedHeaderName(be16(data, w));
      w += 2;
    } else {
      // Names and values have no null form: 0xFFFF is a length like any other.
      auto sent = readString(data, w, "parseForwardRequest/HeaderName", /*allow_null=*/false);
      if (!sent) return std::unexpected(sent.error());
      name = **sent;
    }
    auto value = readString(data, w, "parseForwardRequest/HeaderValue", /*allow_null=*/false);
    if (!value) return std::unexpected(value.error());
    // A code this parser does not know is stepped over, not stored under a made-up name.
    if (coded && name == kUnknownHeader) continue;
    if (auto it = headers.find(name); it != headers.end()) {
      it->second.assign(**value);
    } else {
      headers.emplace(name, **value);
    }
  }
  // Attributes and their terminator follow the headers; nothing of them is used.
  headers_ = std::move(headers);
  return {};
}

std::expected<AJP13, base::Error> Parse(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2 || payload[0] != 0x12 || payload[1] != 0x34) {
    std::vector<unsigned> magic(payload.begin(),
                                payload.begin() + std::min<std::size_t>(payload.size(), 2));
    return base::Fail(
        fmt::format("The magic signature is not 0x12 0x34 but {}", base::List(magic)));
  }
  // Without its length field the packet header is as short as a cut-off packet.
  if (payload.size() < kHeaderSize) {
    return std::unexpected(payloadTooShort(kHeaderSize, payload.size()));
  }
  const std::size_t length = be16(payload, 2);
  if (payload.size() < length + kHeaderSize) {
    return std::unexpected(payloadTooShort(length + kHeaderSize, payload.size()));
  }
  const auto data = payload.subspan(kHeaderSize, length);

  AJP13 packet;
  packet.len_ = static_cast<std::uint16_t>(length);
  if (auto ok = checkLength(data, 1, "Parse/Type"); !ok) return std::unexpected(ok.error());
  packet.Type = data[0];
  if (packet.Type == kForwardRequest) {
    if (auto ok = packet.parseForwardRequest(data); !ok) return std::unexpected(ok.error());
  }
  return packet;
}

}  // namespace kiv::ajp13
