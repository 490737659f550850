#pragma once
// Names of the headers that AJP13 sends as a two-byte code (0xA0xx) instead of as text.

#include <cstdint>
#include <string_view>

namespace kiv::ajp13 {

// The first byte of every coded header; a named header never starts with it.
inline constexpr std::uint8_t kCodedHeaderPrefix = 0xA0;

// Name of a coded header, with the case the protocol defines ("User-Agent"). Codes outside
// the table (0xA000, 0xA00F to 0xA0FF, and any code not starting with 0xA0) give
// kUnknownHeader. The view refers to static storage.
std::string_view CodedHeaderName(std::uint16_t code);

inline constexpr std::string_view kUnknownHeader = "UNKNOWN";

}  // namespace kiv::ajp13
