// libFuzzer target for the record's decoder (Unmarshal), which consumers and tests run on
// bytes they did not make. A decoded record encodes to bytes that decode to it again, and
// that encoding is its own canonical form.
//
// Input: the encoded bytes, handed over in a buffer of exactly their size.

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/request.h"
#include "fuzz/fuzz_check.h"

using kiv::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  kiv::data::Request request;
  const auto status = request.Unmarshal(std::span<const std::uint8_t>(bytes, size));
  if (!status) Require(!status.error().Text().empty(), "a rejected encoding says why");
  // Also after an error: the fields decoded before it are a record like any other.
  const auto wire = request.Marshal();
  Require(wire.has_value() && wire->size() == request.Size(), "Marshal writes Size() bytes");
  kiv::data::Request again;
  Require(again.Unmarshal(std::span<const std::uint8_t>(*wire)).has_value() && again == request,
          "the encoding decodes to the record");
  Require(again.Marshal() == wire, "the encoding is canonical");
  (void)request.String();
  return 0;
}
