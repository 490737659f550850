// libFuzzer target for the HCL configuration-file reader (assignments, strings, numbers,
// booleans, lists, blocks and the three kinds of comment). A value nests at most as deep as
// the text does, so deep nesting must not exhaust the stack.
//
// Input: the file text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "config/file_readers.h"
#include "fuzz/fuzz_check.h"

namespace {

using kiv::config::Value;
using kiv::fuzz::Require;

// Depth of value; lists and tables add one.
std::size_t depth(const Value& value) {
  std::size_t inner = 0;
  if (const auto* list = value.get<std::shared_ptr<kiv::config::ValueList>>()) {
    for (const Value& v : **list) inner = std::max(inner, depth(v));
    return inner + 1;
  }
  if (const auto* table = value.get<std::shared_ptr<kiv::config::ValueTable>>()) {
    for (const auto& [k, v] : **table) inner = std::max(inner, depth(v));
    return inner + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const auto settings = kiv::config::ReadHclSettings(text);
  if (!settings) {
    Require(!settings.error().Text().empty(), "a rejected file says why");
    return 0;
  }
  for (const auto& [key, value] : *settings) {
    Require(depth(value) <= size, "values nest no deeper than the text");
  }
  return 0;
}
