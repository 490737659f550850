#pragma once
// The one table of Request's fields: name, number, protobuf type and where the value lives.
// The codec, the text form, kiv-sub's JSON output and the tests' schema descriptor all walk it,
// so a field is described once. Numbers run from 100 to 2400 in steps of 100, which lets a decoder
// find a field by number without a search.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "data/request.h"
#include "data/varint.h"

namespace kiv::data {

enum class FieldKind : std::uint8_t { kText, kUint32, kInt64 };

struct RequestField {
  std::string_view name;
  std::int32_t number;
  FieldKind kind;
  // Exactly one of these points into Request, chosen by kind.
  std::string Request::*text = nullptr;
  std::uint32_t Request::*u32 = nullptr;
  std::int64_t Request::*i64 = nullptr;
  // The field's key (number * 8 + wire type) as a varint, ready to copy.
  std::array<std::uint8_t, 3> keyBytes{};
  std::uint8_t keySize = 0;

  constexpr RequestField(std::string_view n, std::int32_t num, std::string Request::*m)
      : name(n), number(num), kind(FieldKind::kText), text(m) {
    setKey();
  }
  constexpr RequestField(std::string_view n, std::int32_t num, std::uint32_t Request::*m)
      : name(n), number(num), kind(FieldKind::kUint32), u32(m) {
    setKey();
  }
  constexpr RequestField(std::string_view n, std::int32_t num, std::int64_t Request::*m)
      : name(n), number(num), kind(FieldKind::kInt64), i64(m) {
    setKey();
  }

  // 2 (length-delimited) for text, 0 (varint) for numbers.
  constexpr int wireType() const { return kind == FieldKind::kText ? 2 : 0; }

 private:
  constexpr void setKey() {
    std::uint64_t key = static_cast<std::uint64_t>(number) << 3 | wireType();
    while (key >= 0x80) {
      keyBytes[keySize++] = static_cast<std::uint8_t>(key) | 0x80;
      key >>= 7;
    }
    keyBytes[keySize++] = static_cast<std::uint8_t>(key);
  }
};

inline constexpr std::array<RequestField, 24> kRequestFields{{
    {"Url", 100, &Request::Url},
    {"Reverse", 200, &Request::Reverse},
    {"IpSrc", 300, &Request::IpSrc},
    {"IpDst", 400, &Request::IpDst},
    {"PortSrc", 500, &Request::PortSrc},
    {"PortDst", 600, &Request::PortDst},
    {"TcpSeq", 700, &Request::TcpSeq},
    {"CreatedAt", 800, &Request::CreatedAt},
    {"XForwardedFor", 900, &Request::XForwardedFor},
    {"XRealIP", 1000, &Request::XRealIP},
    {"Method", 1100, &Request::Method},
    {"Origin", 1200, &Request::Origin},
    {"Referer", 1300, &Request::Referer},
    {"UserAgent", 1400, &Request::UserAgent},
    {"Source", 1500, &Request::Source},
    {"Host", 1600, &Request::Host},
    {"Protocol", 1700, &Request::Protocol},
    {"Connection", 1800, &Request::Connection},
    {"XRequestedWith", 1900, &Request::XRequestedWith},
    {"AcceptEncoding", 2000, &Request::AcceptEncoding},
    {"AcceptLanguage", 2100, &Request::AcceptLanguage},
    {"Accept", 2200, &Request::Accept},
    {"Cookie", 2300, &Request::Cookie},
    {"Via", 2400, &Request::Via},
}};

constexpr bool numberedInSteps() {
  for (std::size_t i = 0; i < kRequestFields.size(); ++i) {
    if (kRequestFields[i].number != static_cast<std::int32_t>(100 * (i + 1))) return false;
  }
  return true;
}
static_assert(numberedInSteps(), "findRequestField relies on numbers 100, 200, ... 2400");

// Calls f(std::integral_constant<std::size_t, I>) for every field index I in order, so that
// f can take kRequestFields[I] as a constant and compiles to straight-line code with the keys and
// member offsets built in. A write position that f keeps in a captured variable goes back to
// memory after every byte it writes; MarshalTo therefore hands its position on as a value.
template <typename F>
constexpr void forEachRequestField(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<kRequestFields.size()>{});
}

// The sum of f(std::integral_constant<std::size_t, I>) over every field index I, computed as
// one expression so that the running total stays in a register.
template <typename F>
constexpr std::size_t sumOverRequestFields(F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (std::size_t{0} + ... + f(std::integral_constant<std::size_t, I>{}));
  }
  (std::make_index_sequence<kRequestFields.size()>{});
}

// The field with this number, or nullptr for a number Request does not know.
constexpr const RequestField* findRequestField(std::int32_t number) {
  if (number < 100 || number % 100 != 0 ||
      number / 100 > static_cast<std::int32_t>(kRequestFields.size())) {
    return nullptr;
  }
  return &kRequestFields[static_cast<std::size_t>(number / 100 - 1)];
}

}  // namespace kiv::data
