#pragma once
// Helpers shared by the libFuzzer targets under tests/**/fuzz. A broken invariant or a
// differential mismatch aborts, which libFuzzer treats as a crash: it stops and keeps the
// input. Inputs are cut into parts (a selector byte, lines) with the Take functions.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kiv::fuzz {

// Aborts with what (and detail, when given) unless ok.
inline void Require(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

// The first byte of input (removed from it), or 0 when input is empty.
inline std::uint8_t TakeByte(std::string_view& input) {
  if (input.empty()) return 0;
  const auto b = static_cast<std::uint8_t>(input.front());
  input.remove_prefix(1);
  return b;
}

// Everything up to the first separator (removed from input with it), or all of input.
inline std::string_view TakeLine(std::string_view& input, char separator = '\n') {
  const std::size_t end = input.find(separator);
  const std::string_view part = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return part;
}

// text in C escapes, for messages about a mismatch.
inline std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && c != '\\') {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    }
  }
  return out;
}

}  // namespace kiv::fuzz
