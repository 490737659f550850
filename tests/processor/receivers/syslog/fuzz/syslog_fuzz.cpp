// libFuzzer target for the syslog framing and header parsers: the input as a datagram, as one
// message, and as a TCP stream fed in two pieces. Built and run by run.sh with AddressSanitizer
// and UndefinedBehaviorSanitizer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "processor/receivers/syslog/syslog_framing.h"
#include "processor/receivers/syslog/syslog_header.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken invariant: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::processor;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto message = DatagramMessage(input)) {
    require(!message->empty(), "a datagram message is never empty");
    require(message->data() >= input.data() &&
                message->data() + message->size() <= input.data() + input.size(),
            "a datagram message lies within the datagram");
  }

  const SyslogMessage m = ParseSyslogMessage(input, 1'700'000'000'000'000'000);
  require(m.headerValid || m.message.empty(), "a malformed header gives an empty text");
  require(m.message.size() <= input.size(), "the text is part of the input");
  require(m.priority <= 191, "priorities end at 191");

  SyslogStreamFramer framer;
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  std::size_t framed = 0;
  auto onFrame = [&](std::string_view frame) {
    require(!frame.empty() && frame.size() <= kMaxSyslogFrame, "frames are within the limit");
    framed += frame.size();
  };
  if (framer.Feed(input.substr(0, cut), onFrame) == SyslogStreamFramer::Status::kOk) {
    (void)framer.Feed(input.substr(cut), onFrame);
  }
  require(framed <= size, "frames are made of the input");
  return 0;
}
