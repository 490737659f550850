/*
 * Feeds hand-built packets to Parse and checks what comes back, then checks checkLength and the
 * method names on their own. A table case pairs a payload with either the Fields it should yield
 * or the exact error text, and one loop parses the payload and compares the outcome. The error
 * texts carry byte counts, so they pin down where a field starts as well as that it failed. Those
 * counts run from the first data byte, after the four bytes of magic and length. A separate test
 * cuts one valid request at successive lengths to reach boundaries the table does not name.
 */
#include "ajp13/ajp13.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "packet_builder.h"

namespace kiv::ajp13 {
namespace {

using testing::PacketBuilder;

// What a parsed packet should hold.
struct Fields {
  // A case that leaves a field out of its initialiser expects the default given here, so a packet
  // of another type has to set this one.
  std::uint8_t type = kForwardRequest;
  std::string method{};
  std::string version{};
  // A null text and an empty text are both expected as an empty string.
  std::string uri{};
  std::optional<std::string> remote_addr{};  // as written back, nullopt when absent
  std::string remote_host{};
  std::string server{};
  std::uint16_t port = 0;
  bool ssl = false;
  // Keyed by the name exactly as it was sent or decoded, so Cookie and cookie are two entries, and
  // a repeated name has one value.
  std::map<std::string, std::string> headers{};
};

struct Case {
  std::string name;
  std::vector<std::uint8_t> payload;
  std::variant<Fields, std::string> expected;  // the fields, or the error's text
};

// Stops after the five texts, 75 bytes into the data, so a caller must add Tail (port, SSL flag,
// header count) before headers or the packet is cut short. Returned by value, so a case can extend
// its own copy.
PacketBuilder indexRequest() {
  return PacketBuilder().Forward(2, "HTTP/1.1", "/index.jsp", "203.0.113.5", "client.example",
                                 "www.example.com");
}

// What indexRequest() parses to, with the given port, SSL flag and headers.
Fields indexFields(std::uint16_t port, bool ssl = false,
                   std::map<std::string, std::string> headers = {}) {
  // The type is left at its default, and GET is method code 2 from indexRequest().
  return Fields{.method = "GET",
                .version = "HTTP/1.1",
                .uri = "/index.jsp",
                .remote_addr = "203.0.113.5",
                .remote_host = "client.example",
                .server = "www.example.com",
                .port = port,
                .ssl = ssl,
                .headers = std::move(headers)};
}

// A payload whose declared data length is right but which is padded up to a given data size,
// for lengths near the 16-bit limit.
std::vector<std::uint8_t> padTo(PacketBuilder b, std::size_t data_size) {
  // The builder's data must not already exceed data_size, or the subtraction wraps to a huge
  // count. data_size itself may be at most 65535, because Packet() declares the length in 16 bits.
  return b.Fill('x', data_size - b.Data().size()).Packet();
}

// Successful parses come first, then failures. The cases do not depend on one another, so one can
// be added anywhere; its name is what a failure report shows.
std::vector<Case> parseCases() {
  std::vector<Case> cases;
  // The header count of 4 covers the two coded and two named headers only. The attributes behind
  // them are not counted and leave no trace in the expected fields.
  cases.push_back({"full forward request with coded and named headers and attributes",
                   indexRequest()
                       .Tail(80, 0, 4)
                       .Coded(0xA00E, "Mozilla/5.0")
                       .Coded(0xA00B, "www.example.com")
                       .Named("X-Forwarded-Host", "shop.example")
                       .Named("x-real-ip", "192.0.2.1")
                       // Attributes: a query string and a remote user, then the terminator.
                       .Byte(0x05)
                       .Str("q=1")
                       .Byte(0x03)
                       .Str("alice")
                       .Byte(0xFF)
                       .Packet(),
                   indexFields(80, false,
                               {{"User-Agent", "Mozilla/5.0"},
                                {"Host", "www.example.com"},
                                {"X-Forwarded-Host", "shop.example"},
                                {"x-real-ip", "192.0.2.1"}})});
  // The address is compared in its shortened form, so the zero groups sent in full come back as
  // "::". The empty remote host is sent as a text of length 0, which still has its terminator.
  cases.push_back({"SSL flag 1 and an IPv6 remote address",
                   PacketBuilder()
                       .Forward(4, "HTTP/1.0", "/login", "2001:db8:0:0:0:0:0:5", "", "secure")
                       .Tail(443, 1, 0)
                       .Packet(),
                   Fields{.method = "POST",
                          .version = "HTTP/1.0",
                          .uri = "/login",
                          .remote_addr = "2001:db8::5",
                          .server = "secure",
                          .port = 443,
                          .ssl = true}});
  // The flag byte 2 is neither 0 nor 1 and must read as false. Port 65535 also shows that the port
  // is read as an unsigned 16-bit value.
  cases.push_back({"only the SSL value 1 means true", indexRequest().Tail(65535, 2, 0).Packet(),
                   indexFields(65535)});
  // A null text is the length 0xFFFF alone, with no characters and no terminator. If the parser
  // stepped over a terminator here, it would take the address length from one byte too far on, and
  // the remaining fields would be wrong.
  cases.push_back({"null URI takes two bytes and the next text follows",
                   PacketBuilder()
                       .Byte(2)
                       .Byte(2)
                       .Str("HTTP/1.1")
                       .Null()
                       .Str("203.0.113.5")
                       .Str("client")
                       .Str("srv")
                       .Tail(8009, 0, 0)
                       .Packet(),
                   Fields{.method = "GET",
                          .version = "HTTP/1.1",
                          .remote_addr = "203.0.113.5",
                          .remote_host = "client",
                          .server = "srv",
                          .port = 8009}});
  // Five nulls take 10 bytes, so the port starts at 12 instead of the 17 it has with five empty
  // texts.
  cases.push_back(
      {"every text null",
       PacketBuilder().Byte(2).Byte(3).Null().Null().Null().Null().Null().Tail(80, 0, 0).Packet(),
       Fields{.method = "HEAD", .port = 80}});
  // Text that is no IP address is not an error: only the address is absent, and the same text is
  // still kept as the remote host.
  cases.push_back({"remote address that is not an IP address is absent",
                   PacketBuilder()
                       .Forward(2, "HTTP/1.1", "/", "localhost", "localhost", "srv")
                       .Tail(80, 0, 0)
                       .Packet(),
                   Fields{.method = "GET",
                          .version = "HTTP/1.1",
                          .uri = "/",
                          .remote_host = "localhost",
                          .server = "srv",
                          .port = 80}});
  // Code 255 lies outside the method table, yet the packet still parses.
  cases.push_back({"method code 255 is UNKNOWN",
                   PacketBuilder().Forward(255, "", "/", "", "", "").Tail(80, 0, 0).Packet(),
                   Fields{.method = "UNKNOWN", .uri = "/", .port = 80}});
  // The header count includes the three unknown codes, and their values have to be consumed for
  // the next header to start at the right byte. A header whose name is literally sent as UNKNOWN
  // is an ordinary one and is kept.
  cases.push_back({"unknown header codes are stepped over and later headers still read",
                   PacketBuilder()
                       .Forward(2, "", "/", "", "", "")
                       .Tail(80, 0, 5)
                       .Coded(0xA00F, "fifteen")
                       .Coded(0xA000, "zero")
                       .Coded(0xA0FF, "last")
                       .Coded(0xA009, "c=1")
                       .Named("UNKNOWN", "sent by name")
                       .Packet(),
                   Fields{.method = "GET",
                          .uri = "/",
                          .port = 80,
                          .headers = {{"Cookie", "c=1"}, {"UNKNOWN", "sent by name"}}}});
  // Coded and named headers share one set of names, so 0xA009 replaces the first Cookie and the
  // third replaces both. The lower-case name stays apart, which leaves two entries from four
  // headers.
  cases.push_back({"a later header of the same name replaces an earlier one",
                   PacketBuilder()
                       .Forward(2, "", "/", "", "", "")
                       .Tail(80, 0, 4)
                       .Named("Cookie", "a=1")
                       .Coded(0xA009, "b=2")
                       .Named("Cookie", "c=3")
                       .Named("cookie", "lower")
                       .Packet(),
                   Fields{.method = "GET",
                          .uri = "/",
                          .port = 80,
                          .headers = {{"Cookie", "c=3"}, {"cookie", "lower"}}}});
  {
    // A second packet in the same segment is not read.
    auto payload = indexRequest().Tail(80, 0, 0).Packet();
    // Its method and URI differ from the first packet's, so reading into it would show in the
    // result.
    const auto next = PacketBuilder().Forward(3, "X", "/next", "", "", "").Packet();
    payload.insert(payload.end(), next.begin(), next.end());
    cases.push_back({"bytes after the declared data are ignored", payload, indexFields(80)});
  }
  // A request-body chunk from the web server: its data starts with the chunk length.
  cases.push_back({"a packet other than a forward request",
                   PacketBuilder().U16(60).Fill('b', 60).Packet(),
                   Fields{.type = 0, .method = "UNKNOWN"}});
  // The fields take 65027 bytes: 2 for prefix and method, 11 for the version, 65003 for the URI, 6
  // for three nulls and 5 for the tail. Filling up to 65535 adds 508 bytes after a header count of
  // 0, which are not read as headers.
  cases.push_back(
      {"a long URI near the 16-bit limit",
       padTo(PacketBuilder()
                 .Byte(2)
                 .Byte(2)
                 .Str("HTTP/1.1")
                 .Str(std::string(65000, 'u'))
                 .Null()
                 .Null()
                 .Null()
                 .Tail(80, 0, 0),
             65535),
       Fields{.method = "GET", .version = "HTTP/1.1", .uri = std::string(65000, 'u'), .port = 80}});

  // Failures.
  cases.push_back({"a container reply",
                   {'A', 'B', 0x00, 0x02, 0x04, 0x00},
                   "The magic signature is not 0x12 0x34 but [65 66]"});
  // The message lists at most the first two bytes in decimal, so with no bytes the brackets are
  // empty.
  cases.push_back({"empty payload", {}, "The magic signature is not 0x12 0x34 but []"});
  // 0x12 is a correct first byte, but half a signature still counts as a wrong one; it prints as
  // 18.
  cases.push_back({"one byte", {0x12}, "The magic signature is not 0x12 0x34 but [18]"});
  // With the signature right, the length field is the next thing required, so the message asks for
  // the 4 bytes that precede the data.
  cases.push_back({"no room for the data length",
                   {0x12, 0x34, 0x00},
                   "The payload should be 4 bytes long is actually only 3 bytes long"});
  // Both numbers include the 4 leading bytes: 200 + 4 declared against 100 + 4 present. The data
  // is not looked at before this check.
  cases.push_back({"payload shorter than the declared data",
                   PacketBuilder().Fill(2, 100).PacketWithLength(200),
                   "The payload should be 204 bytes long is actually only 104 bytes long"});
  cases.push_back(
      {"no prefix code", PacketBuilder().Packet(), "Parse/Type: need 1 bytes but have 0"});
  // Prefix code 2 selects the forward request parser, so this failure already carries that
  // parser's name.
  cases.push_back({"forward request without a method code", PacketBuilder().Byte(2).Packet(),
                   "parseForwardRequest/Method: need 2 bytes but have 1"});
  // The URI starts at 13: prefix, method and "HTTP/1.1" with its length and terminator.
  cases.push_back(
      {"URI longer than the data",
       PacketBuilder().Byte(2).Byte(2).Str("HTTP/1.1").U16(100).Bytes({'/', 'x'}).Packet(),
       "parseForwardRequest/URI: need 116 bytes but have 17"});
  // Two bytes are needed for the length at 13, which makes 15, and only one is there.
  cases.push_back({"URI length cut after one byte",
                   PacketBuilder().Byte(2).Byte(2).Str("HTTP/1.1").Byte(0).Packet(),
                   "parseForwardRequest/URI: need 15 bytes but have 14"});
  // The need is 15 + 65534 + 1 for the terminator = 65550. In 16-bit arithmetic that would wrap to
  // 14 and wrongly pass the check, so the sum has to be kept in a wider type.
  cases.push_back({"URI length near the limit does not wrap around",
                   padTo(PacketBuilder().Byte(2).Byte(2).Str("HTTP/1.1").U16(0xFFFE), 65535),
                   "parseForwardRequest/URI: need 65550 bytes but have 65535"});
  // Prefix, method and four nulls take 10 bytes and the length 2 more, so the text of 5 with its
  // terminator ends at 18; only two characters follow, giving 14.
  cases.push_back({"server runs past the data",
                   PacketBuilder()
                       .Byte(2)
                       .Byte(2)
                       .Null()
                       .Null()
                       .Null()
                       .Null()
                       .U16(5)
                       .Bytes({'a', 'b'})
                       .Packet(),
                   "parseForwardRequest/Server: need 18 bytes but have 14"});
  // Five empty texts of 3 bytes each plus prefix and method take 17 bytes, so the port needs 19.
  cases.push_back({"port cut", PacketBuilder().Forward(2, "", "", "", "", "").Byte(0).Packet(),
                   "parseForwardRequest/Port: need 19 bytes but have 18"});
  cases.push_back({"SSL flag missing",
                   PacketBuilder().Forward(2, "", "", "", "", "").U16(80).Packet(),
                   "parseForwardRequest/SSL: need 20 bytes but have 19"});
  cases.push_back({"header count cut",
                   PacketBuilder().Forward(2, "", "", "", "", "").U16(80).Byte(0).Byte(0).Packet(),
                   "parseForwardRequest/HeaderCount: need 22 bytes but have 21"});
  // Headers start at 22 when all five texts are empty.
  cases.push_back(
      {"more headers declared than sent",
       PacketBuilder().Forward(2, "", "", "", "", "").Tail(80, 0, 2).Coded(0xA00E, "ua").Packet(),
       "parseForwardRequest/HeaderName: need 31 bytes but have 29"});
  // A code stands in for the name, so the value's length is expected right behind it at 24 and
  // needs 26 bytes.
  cases.push_back(
      {"coded header without its value",
       PacketBuilder().Forward(2, "", "", "", "", "").Tail(80, 0, 1).U16(0xA00E).Packet(),
       "parseForwardRequest/HeaderValue: need 26 bytes but have 24"});
  // The high byte of 10 is not 0xA0, so it is the length of a name: 22 + 2 + 10 + 1 = 35.
  cases.push_back({"named header name runs past the data",
                   PacketBuilder()
                       .Forward(2, "", "", "", "", "")
                       .Tail(80, 0, 1)
                       .U16(10)
                       .Bytes({'H', 'o'})
                       .Packet(),
                   "parseForwardRequest/HeaderName: need 35 bytes but have 26"});
  // Null is a rule for the texts before the port, not for header names. Read as a length it needs
  // 22 + 2 + 65535 + 1 = 65560 bytes.
  cases.push_back(
      {"header name length 0xFFFF is a length, not null",
       PacketBuilder().Forward(2, "", "", "", "", "").Tail(80, 0, 1).U16(0xFFFF).Str("v").Packet(),
       "parseForwardRequest/HeaderName: need 65560 bytes but have 28"});
  // The same holds for a value: the name ends at 29, its length at 31, and 31 + 65535 + 1 = 65567.
  cases.push_back({"header value runs past the data",
                   PacketBuilder()
                       .Forward(2, "", "", "", "", "")
                       .Tail(80, 0, 1)
                       .Str("Host")
                       .U16(0xFFFF)
                       .Bytes({'v'})
                       .Packet(),
                   "parseForwardRequest/HeaderValue: need 65567 bytes but have 32"});
  return cases;
}

// One loop runs the whole table. A failed ASSERT leaves the test at once, so the cases after it
// are not run, whereas a failed EXPECT lets the loop go on.
TEST(ParseTest, Packets) {
  for (const auto& c : parseCases()) {
    SCOPED_TRACE(c.name);
    // An exactly sized heap copy, so that AddressSanitizer sees any read past the payload.
    const auto payload = std::make_unique<std::uint8_t[]>(c.payload.size());
    std::copy(c.payload.begin(), c.payload.end(), payload.get());
    const auto got = Parse(std::span(payload.get(), c.payload.size()));

    if (const auto* message = std::get_if<std::string>(&c.expected)) {
      // error() may only be read when there is no value, hence an ASSERT before it.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), *message);
      continue;
    }
    const auto& want = std::get<Fields>(c.expected);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // The length is big-endian in bytes 2 and 3. It is compared with the declared value, not the
    // payload's size, since one case has a second packet behind the first.
    EXPECT_EQ(got->Length(), c.payload[2] << 8 | c.payload[3]);
    EXPECT_EQ(got->Type, want.type);
    EXPECT_EQ(got->Method(), want.method);
    EXPECT_EQ(got->Version, want.version);
    EXPECT_EQ(got->URI, want.uri);
    // transform passes an absent address through as nullopt, so absence and the written form are
    // checked in one comparison.
    EXPECT_EQ(got->RemoteAddr.transform(
                  [](const ip::Address& a) { return ip::FormatAddress(a.Bytes()); }),
              want.remote_addr);
    EXPECT_EQ(got->RemoteHost, want.remote_host);
    EXPECT_EQ(got->Server, want.server);
    EXPECT_EQ(got->Port, want.port);
    EXPECT_EQ(got->SSL, want.ssl);
    // Copied into a sorted map so that the order in which Headers() yields its entries does not
    // matter.
    const std::map<std::string, std::string> headers(got->Headers().begin(), got->Headers().end());
    EXPECT_EQ(headers, want.headers);
  }
}

// Lookup is case-sensitive and uses the full name, also for a header that was sent as a code. A
// missing header gives nullopt rather than an empty string.
TEST(ParseTest, HeaderLookupIsExact) {
  const auto got = Parse(PacketBuilder()
                             .Forward(2, "", "/", "", "", "")
                             .Tail(80, 0, 2)
                             .Named("X-Forwarded-Host", "a")
                             .Coded(0xA00D, "http://ref.example/")
                             .Packet());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Header("X-Forwarded-Host"), "a");
  EXPECT_EQ(got->Header("x-forwarded-host"), std::nullopt);
  EXPECT_EQ(got->Header("Referer"), "http://ref.example/");
  EXPECT_EQ(got->Header("Host"), std::nullopt);
}

// Every cut of a valid forward request fails with a field's message naming more bytes than the
// cut leaves but no more than the whole request holds, and nothing past the cut is read.
TEST(ParseTest, EveryCutFails) {
  // Data() returns a reference into a temporary builder that is gone after this statement, so full
  // must be a copy. It holds the data without magic and length, which are added per cut.
  const auto full = indexRequest()
                        .Tail(80, 1, 3)
                        .Coded(0xA00E, "Mozilla/5.0")
                        .Named("X-Real-IP", "192.0.2.1")
                        .Coded(0xA00F, "skipped")
                        .Data();
  const std::regex shape(R"(^(Parse|parseForwardRequest)/(\w+): need (\d+) bytes but have (\d+)$)");
  // Starts at 0, where even the prefix code is missing, and stops before the full size, which
  // would parse.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    // The declared length is set to the cut. Otherwise the payload-size check would fail first and
    // the field checks would not be reached.
    std::vector<std::uint8_t> packet = {0x12, 0x34, static_cast<std::uint8_t>(cut >> 8),
                                        static_cast<std::uint8_t>(cut & 0xFF)};
    packet.insert(packet.end(), full.begin(), full.begin() + cut);
    // Asks for the spare capacity to be dropped, so that a read past the cut can leave the
    // allocation and be noticed.
    packet.shrink_to_fit();
    const auto got = Parse(packet);
    ASSERT_FALSE(got.has_value());
    std::smatch m;
    // The match results point into this string, so it must be a named object that outlives them.
    const std::string text = got.error().Text();
    ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
    // With a cut of 20 the URI is incomplete: it ends at 26, so the message needs 26 and has 20.
    EXPECT_GT(std::stoul(m[3]), cut);
    EXPECT_LE(std::stoul(m[3]), full.size());
    EXPECT_EQ(std::stoul(m[4]), cut);
  }
}

// Exactly enough bytes pass; one too few fails, and the label given by the caller becomes the
// start of the message.
TEST(CheckLengthTest, Message) {
  const std::vector<std::uint8_t> data(7);
  EXPECT_TRUE(checkLength(data, 7, "label").has_value());
  const auto short_by_one = checkLength(data, 8, "parseForwardRequest/URI");
  ASSERT_FALSE(short_by_one.has_value());
  EXPECT_EQ(short_by_one.error().Text(), "parseForwardRequest/URI: need 8 bytes but have 7");
}

// Covers the known codes 1 to 27 and the values just outside them. Codes are held as int so that a
// failure prints a number and not a character; 128 and 255 have the top bit set and must not be
// taken as negative.
TEST(HTTPMethodTest, Names) {
  const std::vector<std::pair<int, std::string_view>> table = {
      {0, "UNKNOWN"},     {1, "OPTIONS"},      {2, "GET"},
      {3, "HEAD"},        {4, "POST"},         {5, "PUT"},
      {6, "DELETE"},      {7, "TRACE"},        {8, "PROPFIND"},
      {9, "PROPPATCH"},   {10, "MKCOL"},       {11, "COPY"},
      {12, "MOVE"},       {13, "LOCK"},        {14, "UNLOCK"},
      {15, "ACL"},        {16, "REPORT"},      {17, "VERSIONCONTROL"},
      {18, "CHECKIN"},    {19, "CHECKOUT"},    {20, "UNCHECKOUT"},
      {21, "SEARCH"},     {22, "MKWORKSPACE"}, {23, "UPDATE"},
      {24, "LABEL"},      {25, "MERGE"},       {26, "BASELINECONTROL"},
      {27, "MKACTIVITY"}, {28, "UNKNOWN"},     {128, "UNKNOWN"},
      {255, "UNKNOWN"},
  };
  for (const auto& [code, name] : table) {
    EXPECT_EQ(HTTPMethod{static_cast<std::uint8_t>(code)}.String(), name) << code;
  }
}

}  // namespace
}  // namespace kiv::ajp13
