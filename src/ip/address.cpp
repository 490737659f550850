#include "ip/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace kiv::ip {
namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Written into a buffer first and appended in one piece: a capture formats two addresses for
// every request.
void appendDotted(std::string& out, const std::uint8_t* b) {
  char buf[16];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    const unsigned v = b[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    // Both tests look at the whole value, so an inner zero is kept: 205 gives 2, 0, 5.
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  out.append(buf, static_cast<std::size_t>(p - buf));
}

void appendHex16(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned nibble = (v >> shift) & 0xF;
    // The last nibble is written even when nothing came before it, so a zero group prints as "0".
    if (nibble != 0 || started || shift == 0) {
      out += kHex[nibble];
      started = true;
    }
  }
}

// RFC 5952: lower-case hexadecimal without leading zeros; the longest run of two or more
// zero groups (the first of equal runs) becomes "::".
void appendIPv6(std::string& out, const std::uint8_t* b) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) {
    bestStart = -1;
    bestLen = 0;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i supplies the last step: a run of 3 from group 2 sets i to 4, and the
      // loop goes on at 5.
      i += bestLen - 1;
      continue;
    }
    // The group after the run gets no colon, since "::" already ends in one.
    if (i > 0 && (bestStart < 0 || i != bestStart + bestLen)) out += ':';
    appendHex16(out, groups[i]);
  }
}

}  // namespace

bool IsIPv4Mapped(std::span<const std::uint8_t> raw) {
  // The length is tested first because std::equal reads 12 bytes of raw unchecked.
  return raw.size() == 16 &&
         std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), raw.begin());
}

std::optional<Address> Address::FromBytes(std::span<const std::uint8_t> raw) {
  if (raw.size() == 4) return Of<4>(raw.data());
  if (raw.size() == 16) return Of<16>(raw.data());
  return std::nullopt;
}

std::optional<Address> ParseAddress(std::string_view text) {
  // inet_pton wants a terminated string; an address never exceeds 45 characters.
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  // inet_pton would stop at an embedded NUL and accept the text before it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Address a;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, a.bytes.data()) != 1) return std::nullopt;
    a.size = 4;
  } else {
    if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
    a.size = 16;
  }
  return a;
}

std::string FormatAddress(std::span<const std::uint8_t> raw) {
  std::string out;
  AppendAddress(out, raw);
  return out;
}

void AppendAddress(std::string& out, std::span<const std::uint8_t> raw) {
  if (raw.size() == 4) {
    appendDotted(out, raw.data());
  } else if (raw.size() == 16) {
    // Eight groups of four digits and seven colons make 39.
    out.reserve(out.size() + 39);
    if (IsIPv4Mapped(raw)) {
      appendDotted(out, raw.data() + 12);
    } else {
      appendIPv6(out, raw.data());
    }
  }
}

}  // namespace kiv::ip
