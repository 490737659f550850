/*
 * Runs processAJP13 on built packets and compares the whole resulting record with an expected one,
 * or the error text when the packet is bad. A record starts with network fields already set, so
 * the comparison also shows that the step leaves those alone, and that a failed packet changes
 * nothing. The last test then passes the filled record on to chooseSource, which needs the client
 * address and headers that the first step stored.
 */
#include "processor/capture/process_ajp13.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "ip/ip.h"
#include "packet_builder.h"
#include "processor/capture/choose_source.h"

namespace kiv::processor {
namespace {

using ajp13::testing::PacketBuilder;

// The network fields the capture has filled in before the extraction step runs.
data::Request fromPacket() {
  // The values are fixed, so two calls give equal records: one is handed to the step, another
  // serves as the expectation.
  data::Request r;
  r.IpSrc = "10.0.0.5";
  r.IpDst = "10.0.0.6";
  r.PortSrc = 40000;
  r.PortDst = 8009;
  r.TcpSeq = 12345;
  r.CreatedAt = 1700000000123456000;
  return r;
}

// fromPacket() with the given request fields; Origin and Source both take the client address.
data::Request expect(std::string method, std::string url, std::string protocol, std::string host,
                     std::string client) {
  // Header fields stay empty here, so a case that expects some sets them on the returned record.
  data::Request r = fromPacket();
  r.Method = std::move(method);
  r.Url = std::move(url);
  r.Protocol = std::move(protocol);
  r.Host = std::move(host);
  // Origin must be copied before client is moved into Source; the other way round it could receive
  // an emptied string.
  r.Origin = client;
  r.Source = std::move(client);
  return r;
}

struct Case {
  std::string name;
  std::vector<std::uint8_t> payload;
  std::variant<data::Request, std::string> expected;  // the record, or the error's text
};

// Stops before the port, so a caller adds Tail and then exactly as many headers as Tail declares.
// A null address cannot be given here; such a case builds its packet by hand.
PacketBuilder request(std::string_view remote_addr) {
  return PacketBuilder().Forward(2, "HTTP/1.1", "/index.jsp", remote_addr, "client.example",
                                 "app.example");
}

// Payloads that give a record come first, then three that fail. Their names label the failure
// reports.
std::vector<Case> cases() {
  std::vector<Case> cases;
  {
    auto want = expect("GET", "/index.jsp", "HTTP/1.1", "app.example", "203.0.113.5");
    want.UserAgent = "Mozilla/5.0 (X11)";
    cases.push_back(
        {"forward request with a user agent",
         request("203.0.113.5").Tail(80, 0, 1).Coded(0xA00E, "Mozilla/5.0 (X11)").Packet(), want});
  }
  {
    // Client, method and URL differ from the usual request, and the two Cookie headers below leave
    // only the second one's value.
    auto want = expect("POST", "/cart", "HTTP/1.1", "app.example", "198.51.100.20");
    want.Referer = "https://shop.example/";
    want.Connection = "keep-alive";
    want.AcceptEncoding = "gzip, br";
    want.AcceptLanguage = "de-CH";
    want.UserAgent = "curl/8.0";
    want.Accept = "*/*";
    want.Cookie = "second=2";
    want.XForwardedFor = " 203.0.113.9 ";  // as sent, blanks included
    want.XRealIP = "192.0.2.1";
    want.XRequestedWith = "XMLHttpRequest";
    // The count of 14 includes headers that set no field: the Host header, the unknown code and
    // Via. Port 443 and the SSL flag do not reach the record either, whose PortDst stays 8009 from
    // the network.
    cases.push_back({"every header field, coded and named",
                     PacketBuilder()
                         .Forward(4, "HTTP/1.1", "/cart", "198.51.100.20", "", "app.example")
                         .Tail(443, 1, 14)
                         .Coded(0xA00D, "https://shop.example/")
                         .Coded(0xA006, "keep-alive")
                         .Coded(0xA003, "gzip, br")
                         .Coded(0xA004, "de-CH")
                         .Coded(0xA00E, "curl/8.0")
                         .Coded(0xA001, "*/*")
                         .Coded(0xA009, "first=1")
                         .Named("X-Forwarded-For", " 203.0.113.9 ")
                         .Named("X-Real-IP", "192.0.2.1")
                         .Named("X-Requested-With", "XMLHttpRequest")
                         .Coded(0xA00B, "host-header.example")  // Host comes from the server name
                         .Coded(0xA00F, "stepped over")
                         .Named("Via", "not a field of this source")
                         .Named("Cookie", "second=2")
                         .Packet(),
                     want});
  }
  // The server name app.example is the host unless this header is present.
  cases.push_back(
      {"X-Forwarded-Host replaces the host",
       request("203.0.113.5").Tail(80, 0, 1).Named("X-Forwarded-Host", "shop.example").Packet(),
       expect("GET", "/index.jsp", "HTTP/1.1", "shop.example", "203.0.113.5")});
  // X-Real-Ip differs from the accepted spelling only in its last letter and is still passed over,
  // so the record looks as if no headers had been sent.
  cases.push_back({"headers in another case are not taken",
                   request("203.0.113.5")
                       .Tail(80, 0, 4)
                       .Named("x-forwarded-host", "shop.example")
                       .Named("x-forwarded-for", "203.0.113.9")
                       .Named("X-Real-Ip", "192.0.2.1")
                       .Named("user-agent", "lower")
                       .Packet(),
                   expect("GET", "/index.jsp", "HTTP/1.1", "app.example", "203.0.113.5")});
  // Parsing succeeds with the address absent, and both Origin and Source then hold the text <nil>,
  // not an empty string.
  cases.push_back({"remote address that is not an address",
                   request("client.example").Tail(80, 0, 0).Packet(),
                   expect("GET", "/index.jsp", "HTTP/1.1", "app.example", "<nil>")});
  // Ends like the previous case. The server name after the two nulls must still be read correctly,
  // as Host shows.
  cases.push_back({"null remote address",
                   PacketBuilder()
                       .Byte(2)
                       .Byte(2)
                       .Str("HTTP/1.1")
                       .Str("/index.jsp")
                       .Null()
                       .Null()
                       .Str("app.example")
                       .Tail(80, 0, 0)
                       .Packet(),
                   expect("GET", "/index.jsp", "HTTP/1.1", "app.example", "<nil>")});
  // Letters become lower case and the run of zero groups becomes "::".
  cases.push_back({"IPv6 remote address in RFC 5952 form",
                   request("2001:DB8:0:0:0:0:0:7").Tail(80, 0, 0).Packet(),
                   expect("GET", "/index.jsp", "HTTP/1.1", "app.example", "2001:db8::7")});
  // The address is written as plain IPv4, without the ::ffff: prefix.
  cases.push_back({"IPv4-mapped remote address in dotted form",
                   request("::ffff:192.0.2.7").Tail(80, 0, 0).Packet(),
                   expect("GET", "/index.jsp", "HTTP/1.1", "app.example", "192.0.2.7")});
  // With a header count of 0, the bytes behind it are left unread, so the URL stays /search.
  cases.push_back({"query string travels as an attribute and does not reach the URL",
                   PacketBuilder()
                       .Forward(2, "HTTP/1.1", "/search", "203.0.113.5", "", "app.example")
                       .Tail(80, 0, 0)
                       .Byte(0x05)
                       .Str("q=shoes&page=2")
                       .Byte(0xFF)
                       .Packet(),
                   expect("GET", "/search", "HTTP/1.1", "app.example", "203.0.113.5")});
  // The chunk length 60 is sent as 0x00 0x3C, so the first byte is 0 and not the forward request's
  // 2. This is no failure: the record is filled with empty texts and keeps its network fields.
  cases.push_back({"a body chunk gives a record with only the method UNKNOWN and no client",
                   PacketBuilder().U16(60).Fill('b', 60).Packet(),
                   expect("UNKNOWN", "", "", "", "<nil>")});
  // The step puts its own words in front of the parser's message, which follows unchanged.
  cases.push_back({"container reply",
                   {'A', 'B', 0x00, 0x02, 0x04, 0x00},
                   "Failed to parse AJP13 request: The magic signature is not 0x12 0x34 but "
                   "[65 66]"});
  cases.push_back({"payload shorter than declared",
                   PacketBuilder().Fill(2, 100).PacketWithLength(200),
                   "Failed to parse AJP13 request: The payload should be 204 bytes long is "
                   "actually only 104 bytes long"});
  // The URI's length field ends at 15, so 15 + 100 + 1 = 116 bytes are needed; one character is
  // there, giving 16.
  cases.push_back({"URI past the data",
                   PacketBuilder().Byte(2).Byte(2).Str("HTTP/1.1").U16(100).Bytes({'/'}).Packet(),
                   "Failed to parse AJP13 request: parseForwardRequest/URI: need 116 bytes but "
                   "have 16"});
  return cases;
}

TEST(ProcessAJP13Test, Records) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // A fresh record per case, so nothing set by an earlier case can hide a missing field.
    data::Request got = fromPacket();
    const auto status = processAJP13(got, c.payload);
    if (const auto* message = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().Text(), *message);
      EXPECT_EQ(got, fromPacket()) << "a failed packet must leave the record as it was";
      continue;
    }
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    const auto& want = std::get<data::Request>(c.expected);
    // Compares whole records, so a field that was filled unexpectedly fails the case as well.
    EXPECT_EQ(got, want) << "got  " << got.String() << "\nwant " << want.String();
  }
}

// The capture applies its source rules after this step; they start from the client address
// the web server reported, not from the packet's source, and see the headers as sent.
TEST(ProcessAJP13Test, SourceRulesStartFromTheClientAddress) {
  struct SourceCase {
    std::string name;
    std::string remote_addr;
    // A list of pairs, so the headers go into the packet in the order written.
    std::vector<std::pair<std::string, std::string>> headers;
    bool use_x_forwarded;
    std::string source;
  };
  const std::vector<SourceCase> cases = {
      {"lone public X-Forwarded-For keeps its blanks",
       "203.0.113.5",
       {{"X-Forwarded-For", " 198.51.100.7 "}},
       true,
       " 198.51.100.7 "},
      {"private X-Forwarded-For leaves the client address",
       "203.0.113.5",
       {{"X-Forwarded-For", "10.1.2.3"}},
       true,
       "203.0.113.5"},
      {"rightmost public piece of a list, no client address",
       "unknown",
       {{"X-Forwarded-For", "198.51.100.7, 203.0.113.9, 10.0.0.1"}},
       true,
       "203.0.113.9"},
      {"X-Forwarded-For is not used when switched off",
       "203.0.113.5",
       {{"X-Forwarded-For", "198.51.100.7"}},
       false,
       "203.0.113.5"},
      {"X-Real-IP only when the client address is the packet's source",
       "10.0.0.5",
       {{"X-Real-IP", "192.0.2.1"}},
       false,
       "192.0.2.1"},
      {"X-Real-IP ignored for another client address",
       "203.0.113.5",
       {{"X-Real-IP", "192.0.2.1"}},
       false,
       "203.0.113.5"},
  };
  const ip::IP classifier = ip::NewIP();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The header count is taken from the list, so it matches the headers appended next; they must
    // follow the tail.
    auto packet = PacketBuilder()
                      .Forward(2, "HTTP/1.1", "/", c.remote_addr, "", "app.example")
                      .Tail(80, 0, static_cast<std::uint16_t>(c.headers.size()));
    for (const auto& [name, value] : c.headers) packet.Named(name, value);
    data::Request got = fromPacket();
    // Must run before chooseSource, which starts from the Source and headers stored here. Without
    // a parsed packet the rule check would mean nothing, so the test ends on failure.
    ASSERT_TRUE(processAJP13(got, packet.Packet()).has_value());
    chooseSource(got, classifier, c.use_x_forwarded);
    EXPECT_EQ(got.Source, c.source);
  }
}

}  // namespace
}  // namespace kiv::processor
