// libFuzzer target for the CSV reader, differential against itself: the same bytes read in
// one block and fed a few bytes per call must give the same records, errors and line numbers,
// so nothing depends on where the reader's refills fall.
//
// Input: one byte choosing the separator, one byte setting the small feed's size (1 to 64
// bytes per call), then the CSV text.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/csv_reader.h"
#include "fuzz/fuzz_check.h"

namespace {

using kiv::fuzz::Escaped;
using kiv::fuzz::Require;

constexpr std::array<char, 5> kSeparators = {',', ';', '\t', '|', ' '};

// The source for text, handing out at most step bytes per call.
kiv::base::CsvReader::Source feed(std::string_view text, std::size_t step) {
  return [text, step](char* buf,
                      std::size_t size) mutable -> std::expected<std::size_t, kiv::base::Error> {
    const std::size_t n = std::min({size, step, text.size()});
    std::memcpy(buf, text.data(), n);
    text.remove_prefix(n);
    return n;
  };
}

// Each outcome of Read in a comparable text: the record's line and fields, or the error.
std::vector<std::string> readAll(kiv::base::CsvReader& reader) {
  std::vector<std::string> outcomes;
  std::vector<std::string> fields;
  while (true) {
    const auto got = reader.Read(fields);
    if (got && !*got) break;
    std::string outcome = std::to_string(reader.RecordLine()) + ":";
    if (!got) {
      Require(fields.empty(), "a rejected record leaves no fields");
      outcome += "error " + got.error().Text();
    } else {
      Require(!fields.empty(), "a record has a field");
      for (const auto& f : fields) outcome += "[" + Escaped(f) + "]";
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const char separator = kSeparators[kiv::fuzz::TakeByte(input) % kSeparators.size()];
  const std::size_t step = kiv::fuzz::TakeByte(input) % 64 + 1;

  kiv::base::CsvReader whole(feed(input, input.size() + 1), separator);
  kiv::base::CsvReader pieces(feed(input, step), separator);
  const auto a = readAll(whole);
  const auto b = readAll(pieces);
  Require(a == b, "the records do not depend on how the input arrives",
          "whole:\n" + joined(a) + "in pieces of " + std::to_string(step) + ":\n" + joined(b));
  return 0;
}
