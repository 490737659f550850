#include "ajp13/header_code.h"

#include <array>

namespace kiv::ajp13 {
namespace {

// Indexed by the low byte of the code; 0xA000 is not assigned.
constexpr std::array<std::string_view, 15> kHeaderNames = {
    kUnknownHeader,  "Accept",     "Accept-Charset", "Accept-Encoding", "Accept-Language",
    "Authorization", "Connection", "Content-Type",   "Content-Length",  "Cookie",
    "Cookie2",       "Host",       "Pragma",         "Referer",         "User-Agent",
};

}  // namespace

std::string_view CodedHeaderName(std::uint16_t code) {
  const unsigned low = code & 0xFF;
  if ((code >> 8) != kCodedHeaderPrefix || low >= kHeaderNames.size()) return kUnknownHeader;
  return kHeaderNames[low];
}

}  // namespace kiv::ajp13
