// libFuzzer target for the bytes a client sends the PHP endpoint: the HTTP request reader and
// the multipart form reader. Invariants: the reader reads the same requests (or fails with the
// same status) whether the bytes come at once or in two pieces split anywhere; it never holds
// more than its limits; and a multipart value is a piece of the body.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "processor/receivers/php/form_body.h"
#include "processor/receivers/php/http_request_reader.h"

namespace {

using kiv::processor::HttpRequestReader;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken invariant: %s\n", what);
    std::abort();
  }
}

// Small limits, so that the fuzzer reaches them.
constexpr kiv::processor::HttpReadLimits kLimits{
    .requestLine = 64, .headerLine = 64, .head = 256, .body = 512};

// What reading pieces yields: each request as text, then the failed status or the bytes held.
std::string readPieces(const std::vector<std::string_view>& pieces) {
  HttpRequestReader reader(kLimits);
  std::string out;
  for (const std::string_view piece : pieces) {
    reader.Append(piece);
    for (;;) {
      const auto step = reader.Next();
      if (step == HttpRequestReader::Step::kHead) {
        reader.ReadBody();
        continue;
      }
      if (step == HttpRequestReader::Step::kRequest) {
        const auto r = reader.Take();
        out += r.method + " " + r.path + " " + r.version + " " + std::to_string(r.headers.size()) +
               " " + r.body + "\n";
        require(r.body.size() <= kLimits.body, "a body stays within its limit");
        continue;
      }
      if (step == HttpRequestReader::Step::kFailed) {
        return out + "failed " + std::to_string(reader.FailedStatus());
      }
      break;
    }
    // What is held is the head being read (within its limit) or a piece of a body.
    require(reader.Held() <= kLimits.head + piece.size(), "the reader holds what it may");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::string whole = readPieces({input});
  const std::size_t cut = size == 0 ? 0 : bytes[0] % size;
  require(readPieces({input.substr(0, cut), input.substr(cut)}) == whole,
          "the same requests whatever the pieces");

  if (const auto value = kiv::processor::FirstMultipartValue(input, "b", "log")) {
    require(input.find(*value) != std::string_view::npos, "a multipart value is in the body");
  }
  return 0;
}
