// libFuzzer target for the two replays' line parsers. Built and run by run.sh with
// AddressSanitizer and UndefinedBehaviorSanitizer; the input is handed over in a buffer of
// exactly its size, so any read past the line is reported.
//   - the WebSphere Commerce JSON decoder must not crash, and what it accepts once it accepts
//     again the same way;
//   - the shop line matcher must agree with RE2 (Latin-1 mode) on match and all 22 groups.

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "processor/formats/velmora24_line_matcher.h"
#include "processor/formats/velmora24_log_item.h"
#include "processor/formats/websphere_commerce_log_item.h"

namespace {

using kiv::processor::Velmora24LineMatcher;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken invariant: %s\n", what);
    std::abort();
  }
}

const re2::RE2& reference() {
  static const auto* re = [] {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    return new re2::RE2(kiv::processor::Velmora24LineParser::kPattern, o);
  }();
  return *re;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<char[]> copy(new char[size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view line(copy.get(), size);

  const auto item = kiv::processor::DecodeWebsphereCommerceLine(line);
  const auto again = kiv::processor::DecodeWebsphereCommerceLine(line);
  require(item.has_value() == again.has_value(), "decoding is repeatable");
  if (item) require(*item == *again, "same item twice");

  static Velmora24LineMatcher matcher;
  Velmora24LineMatcher::Groups got;
  std::array<re2::StringPiece, Velmora24LineMatcher::kGroups + 1> want;
  const bool matched = matcher.Match(line, got);
  const bool wanted =
      reference().Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                        re2::RE2::ANCHOR_START, want.data(), static_cast<int>(want.size()));
  require(matched == wanted, "matcher agrees with RE2 on matching");
  if (matched) {
    for (std::size_t i = 0; i < want.size(); ++i) {
      require(got[i].data() == want[i].data() && got[i].size() == want[i].size(),
              "matcher agrees with RE2 on every group");
    }
    kiv::processor::Velmora24LineParser parser;
    (void)parser.Parse(line);
  }
  return 0;
}
