// libFuzzer target for the properties configuration-file reader (keys, separators, comments,
// escapes and continuation lines). Every value it reads is text.
//
// Input: the file text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/file_readers.h"
#include "fuzz/fuzz_check.h"

using kiv::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const auto settings = kiv::config::ReadPropertiesSettings(text);
  if (!settings) {
    Require(!settings.error().Text().empty(), "a rejected file says why");
    return 0;
  }
  for (const auto& [key, value] : *settings) {
    Require(value.get<std::string>() != nullptr, "properties values are text");
  }
  return 0;
}
