// libFuzzer target for the AJP13 parser and the capture's AJP13 extraction step. Built and run
// by scripts/fuzz with AddressSanitizer and UndefinedBehaviorSanitizer; the input is handed over in
// a buffer of exactly its size, so any read past the payload is reported.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "ajp13/ajp13.h"
#include "data/request.h"
#include "processor/capture/process_ajp13.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken invariant: %s\n", what);
    std::abort();
  }
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::uint8_t> payload(bytes, size);
  const auto parsed = kiv::ajp13::Parse(payload);
  if (!parsed) {
    const std::string_view text = parsed.error().Text();
    require(startsWith(text, "The magic signature is not 0x12 0x34 but [") ||
                startsWith(text, "The payload should be ") || startsWith(text, "Parse/") ||
                startsWith(text, "parseForwardRequest/"),
            "error text is one of the parser's messages");
  } else {
    // Everything the record holds came out of the declared data.
    const std::size_t length = parsed->Length();
    require(size >= length + 4, "declared data lies inside the payload");
    require(parsed->Version.size() + parsed->URI.size() + parsed->RemoteHost.size() +
                    parsed->Server.size() <=
                length,
            "texts fit in the data");
    std::size_t header_bytes = 0;
    for (const auto& [name, value] : parsed->Headers()) header_bytes += name.size() + value.size();
    require(header_bytes <= length, "headers fit in the data");
    require(parsed->Type == kiv::ajp13::kForwardRequest || parsed->Headers().empty(),
            "only forward requests carry headers");
  }

  kiv::data::Request request;
  const auto status = kiv::processor::processAJP13(request, payload);
  require(status.has_value() == parsed.has_value(), "extraction fails exactly when parsing does");
  if (status) {
    require(!request.Source.empty() && request.Source == request.Origin,
            "client address or <nil> in Source and Origin");
  } else {
    require(request == kiv::data::Request(), "a failed packet leaves the record alone");
  }
  return 0;
}
