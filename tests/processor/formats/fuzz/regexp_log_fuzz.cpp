// libFuzzer target for the regexp-log source's line handling: a line cut by the operator's
// pattern into named parts, and those parts read as the source reads them (address, access-log
// time, a time by an operator's layout, integers).
//
// Input: one byte; when even, the rest is a line for the usual combined-log pattern and field
// names. When odd, the rest is four lines: pattern, field names, log line, time layout.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "ip/address.h"
#include "processor/follow/regexp_log_capture.h"
#include "processor/formats/access_log_time.h"
#include "processor/formats/regexp_log_entry.h"
#include "processor/formats/regexp_time_layout.h"

namespace {

using kiv::fuzz::Require;
using kiv::processor::RegexpLogCapture;

constexpr std::string_view kPattern =
    R"x(^(\S+) \S+ \S+ \[([^\]]+)\] "(\S+) (.+?) (\w+)/([\d.]+)" \d+ \S+ "([^"]*)" "([^"]*)")x"
    R"x((?: host=(\S*))?(?: xff="([^"]*)")?$)x";
constexpr std::string_view kNames =
    ",remote_addr,time_local,method,url,protocol,protocol_version,http_referer,http_user_agent,"
    "host,http_x_forwarded_for";
constexpr std::string_view kLayout = "02/Jan/2006:15:04:05 -0700";

const RegexpLogCapture& usualSource() {
  static const std::unique_ptr<RegexpLogCapture> source =
      std::move(*RegexpLogCapture::Make("access.log", kPattern, kNames));
  return *source;
}

void readParts(const RegexpLogCapture& source, std::string_view line, std::string_view layout) {
  const auto entry = source.Parse(line);
  if (!entry) {
    Require(!entry.error().Text().empty(), "a rejected line says why");
    return;
  }
  Require(entry->Fields().size() <= source.FieldNames().size(), "one part per field name at most");
  Require(entry->String().starts_with("map["), "the entry prints as a map");
  for (const auto& [name, value] : entry->Fields()) {
    Require(!name.empty(), "empty field names drop their part");
    (void)entry->IntField(name);
  }
  if (const auto remote = entry->Field("remote_addr")) {
    (void)kiv::ip::ParseAddress(remote->substr(0, remote->find(',')));
  }
  if (const auto time = entry->Field("time_local")) {
    (void)kiv::processor::ParseAccessLogTime(*time);
    (void)entry->TimeField("time_local", layout);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  if ((kiv::fuzz::TakeByte(input) & 1) == 0) {
    readParts(usualSource(), input, kLayout);
    return 0;
  }
  const std::string_view pattern = kiv::fuzz::TakeLine(input);
  const std::string_view names = kiv::fuzz::TakeLine(input);
  const std::string_view line = kiv::fuzz::TakeLine(input);
  const std::string_view layout = kiv::fuzz::TakeLine(input);
  const auto source = RegexpLogCapture::Make("access.log", pattern, names);
  if (!source) {
    Require(source.error().Text().starts_with("Failed to compile regexp "),
            "a pattern that does not compile is named");
    return 0;
  }
  readParts(**source, line, layout);
  return 0;
}
