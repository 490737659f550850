/*
 * Checks which header name a 16-bit AJP13 header code stands for, and that codes outside the table
 * give UNKNOWN.
 */
#include "ajp13/header_code.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace kiv::ajp13 {
namespace {

// The whole code counts, not just its low byte: 0xA10E and 0x000E end like User-Agent's 0xA00E but
// are unknown.
TEST(CodedHeaderNameTest, Table) {
  const std::vector<std::pair<std::uint16_t, std::string_view>> table = {
      {0xA000, "UNKNOWN"},         {0xA001, "Accept"},          {0xA002, "Accept-Charset"},
      {0xA003, "Accept-Encoding"}, {0xA004, "Accept-Language"}, {0xA005, "Authorization"},
      {0xA006, "Connection"},      {0xA007, "Content-Type"},    {0xA008, "Content-Length"},
      {0xA009, "Cookie"},          {0xA00A, "Cookie2"},         {0xA00B, "Host"},
      {0xA00C, "Pragma"},          {0xA00D, "Referer"},         {0xA00E, "User-Agent"},
      {0xA00F, "UNKNOWN"},         {0xA0FF, "UNKNOWN"},         {0xA10E, "UNKNOWN"},
      {0x000E, "UNKNOWN"},
  };
  for (const auto& [code, name] : table) {
    EXPECT_EQ(CodedHeaderName(code), name) << std::hex << code;
  }
}

}  // namespace
}  // namespace kiv::ajp13
