// libFuzzer target for the HTTP/1.x request-head reader and the Url written back from its
// request target, through processHTTP as the capture calls it.
//
// Beyond "no crash": the request line's texts are views into the payload, and the written-back Url
// is a fixed point: read again as a request target it parses and writes back unchanged, so a
// record's Url always names what the request named.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "data/request.h"
#include "fuzz/fuzz_check.h"
#include "processor/capture/process_http.h"
#include "processor/capture/request_head.h"
#include "processor/capture/request_uri.h"

namespace {

using kiv::fuzz::Escaped;
using kiv::fuzz::Require;

bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  const std::less_equal<const char*> le;
  return le(whole.data(), part.data()) &&
         le(part.data() + part.size(), whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(bytes), size);
  const auto head = kiv::processor::ReadRequestHead(payload);

  kiv::data::Request request;
  request.IpSrc = "192.0.2.1";
  const auto status = kiv::processor::processHTTP(request, std::span(bytes, size));
  Require(status.has_value() == head.has_value(), "processHTTP fails exactly when reading does");
  if (!head) {
    Require(status.error().Text() == "Failed to parse HTTP header: " + head.error().Text(),
            "the error wraps the reader's message");
    return 0;
  }

  Require(inside(head->Method, payload) && inside(head->Target, payload) &&
              inside(head->Version, payload),
          "the request line's texts are views into the payload");

  // processHTTP reads into one head it keeps from input to input: what it fills in must be what
  // a new head gives, with nothing left over from the input before.
  const std::string url = head->Uri.String();
  Require(request.Url == url && request.Source == request.IpSrc && request.Origin == request.Host,
          "processHTTP fills the record from the head");
  Require(request.Host == head->Host && request.Method == head->Method &&
              request.Protocol == head->Version,
          "processHTTP's kept head reads as a new one", Escaped(request.Host));
  const bool authority = head->Method == "CONNECT" && !head->Target.starts_with('/');
  // Bytes past ASCII in a host are written back escaped, and an escaped one is not taken back
  // inside an IPv6 zone: such a Url stays as written, like the common URL writers leave it.
  const std::string host = head->Uri.Host();
  const bool wideHost = std::any_of(host.begin(), host.end(),
                                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (!authority && !wideHost) {
    const auto again = kiv::processor::RequestUri::Parse(url);
    Require(
        again.has_value(), "the written-back Url parses as a request target",
        Escaped(head->Target) + " -> " + Escaped(url) + (again ? "" : ": " + again.error().Text()));
    Require(again->String() == url, "the written-back Url is written back unchanged",
            Escaped(head->Target) + " -> " + Escaped(url) + " -> " + Escaped(again->String()));
    Require(again->Host() == head->Uri.Host(), "the written-back Url names the same host",
            Escaped(head->Uri.Host()) + " vs " + Escaped(again->Host()));
  }
  return 0;
}
