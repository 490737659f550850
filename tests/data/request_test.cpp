/*
 * Checks the wire format, the text form and the reset of Request against bytes and strings written
 * out by hand. The encode table runs a record through Size, Marshal, MarshalBound, MarshalTo and
 * Unmarshal and expects them to agree on the same bytes. The decode table starts from a given
 * record and checks both the outcome and the record left behind, also after an error. The bytes
 * follow the protobuf wire format: a varint key, made of field number times 8 plus wire type, then
 * the value. Small builders assemble records and byte strings, so a case states just the fields it
 * sets and the bytes it expects.
 */
#include "data/request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::data {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order. A braced part is a list of byte values, so {0x01} is one byte holding
// 1, not a vector of one zero byte.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The parentheses matter: Bytes(n, b) is n copies of b, whereas braces would ask for a list
// holding the two values n and b.
Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

// Two hex digits and a space per byte, so {0xA2, 0x06} gives "a2 06 ". Comparing these strings
// instead of the vectors makes a failed expectation print readable bytes.
std::string hex(const Bytes& b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x} ", c);
  return out;
}

// Starts from a default Request, so fields that fill leaves alone keep their defaults. The plain
// function pointer accepts only lambdas without captures; a case has to spell out its values
// inside the lambda.
Request with(void (*fill)(Request&)) {
  Request r;
  fill(r);
  return r;
}

// One record and its exact encoding, used in both directions. The name becomes part of the test's
// name, so it must be unique within the table and made of letters and digits.
struct EncodeCase {
  std::string name;
  Request record;
  Bytes wire;
};

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, MarshalSizeAndDecodeAgree) {
  const auto& c = GetParam();
  EXPECT_EQ(c.record.Size(), c.wire.size());

  // The ASSERT ends the test before a missing result could be dereferenced.
  auto marshalled = c.record.Marshal();
  ASSERT_TRUE(marshalled.has_value());
  EXPECT_EQ(hex(*marshalled), hex(c.wire));

  // MarshalTo needs no more than MarshalBound() bytes (a larger need overruns this exactly
  // sized allocation, which the sanitizer builds catch) and writes the encoding at the start,
  // whatever the buffer held before.
  ASSERT_GE(c.record.MarshalBound(), c.wire.size());
  // The filler is non-zero, so a byte that MarshalTo fails to write shows up as ee in the
  // comparison below instead of passing for a zero.
  Bytes buf(c.record.MarshalBound(), 0xEE);
  EXPECT_EQ(c.record.MarshalTo(buf.data()), c.wire.size());
  // Only the first wire.size() bytes are compared: the bound may be larger than the encoding, and
  // what lies behind the encoding is left open.
  EXPECT_EQ(hex(Bytes(buf.begin(), buf.begin() + c.wire.size())), hex(c.wire));

  // Decoding starts from an empty record, so equality with c.record shows that the bytes alone
  // carry every field that was set.
  Request decoded;
  ASSERT_TRUE(decoded.Unmarshal(std::span<const std::uint8_t>(c.wire)).has_value());
  EXPECT_EQ(decoded, c.record);
}

// Worked key: 0xA2 0x06 is 0x22 + 6 * 128 = 802 = 100 * 8 + 2, field 100 with wire type 2 (length
// and bytes). 0xC0 0x25 is 4800 = 600 * 8 + 0, field 600 as a varint. Varints put the low seven
// bits first, so 128 is 0x80 0x01. A negative CreatedAt is encoded as its 64-bit two's complement
// and takes ten bytes, while UINT32_MAX takes five. Lengths 127, 128 and 16384 sit where the
// length prefix has one, two and three bytes.
INSTANTIATE_TEST_SUITE_P(
    Wire, EncodeTest,
    ::testing::Values(
        EncodeCase{"Empty", {}, {}},
        EncodeCase{"UrlA", with([](Request& r) { r.Url = "a"; }), {0xA2, 0x06, 0x01, 0x61}},
        EncodeCase{"ViaA", with([](Request& r) { r.Via = "a"; }), {0x82, 0x96, 0x01, 0x01, 0x61}},
        EncodeCase{"PortDst80", with([](Request& r) { r.PortDst = 80; }), {0xC0, 0x25, 0x50}},
        EncodeCase{"CreatedAt1", with([](Request& r) { r.CreatedAt = 1; }), {0x80, 0x32, 0x01}},
        EncodeCase{"CreatedAtMinus1", with([](Request& r) { r.CreatedAt = -1; }),
                   concat({{0x80, 0x32}, repeat(0xFF, 9), {0x01}})},
        EncodeCase{"CreatedAtMin", with([](Request& r) { r.CreatedAt = INT64_MIN; }),
                   concat({{0x80, 0x32}, repeat(0x80, 9), {0x01}})},
        EncodeCase{"PortSrcMax",
                   with([](Request& r) { r.PortSrc = UINT32_MAX; }),
                   {0xA0, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        EncodeCase{"TcpSeq128", with([](Request& r) { r.TcpSeq = 128; }), {0xE0, 0x2B, 0x80, 0x01}},
        // Texts around 16 bytes, the longest copied in one move, in a row: each must start
        // right after the one before, over whatever that move wrote past its end.
        EncodeCase{"Texts15To17", with([](Request& r) {
                     // These fields have the numbers 100, 200, 300 and 400, so their encodings are
                     // adjacent. The one-byte IpDst shows that the text after the 17-byte one is
                     // placed correctly too.
                     r.Url = std::string(15, 'a');
                     r.Reverse = std::string(16, 'b');
                     r.IpSrc = std::string(17, 'c');
                     r.IpDst = "d";
                   }),
                   concat({{0xA2, 0x06, 15},
                           repeat('a', 15),
                           {0xC2, 0x0C, 16},
                           repeat('b', 16),
                           {0xE2, 0x12, 17},
                           repeat('c', 17),
                           {0x82, 0x19, 1, 'd'}})},
        EncodeCase{"Text127", with([](Request& r) { r.Url = std::string(127, 'x'); }),
                   concat({{0xA2, 0x06, 0x7F}, repeat('x', 127)})},
        EncodeCase{"Text128", with([](Request& r) { r.Url = std::string(128, 'x'); }),
                   concat({{0xA2, 0x06, 0x80, 0x01}, repeat('x', 128)})},
        EncodeCase{"Text16384", with([](Request& r) { r.Cookie = std::string(16384, 'c'); }),
                   concat({{0xE2, 0x8F, 0x01, 0x80, 0x80, 0x01}, repeat('c', 16384)})},
        // Bytes are carried as they are, whether or not they are UTF-8.
        EncodeCase{"RawBytes",
                   with([](Request& r) { r.UserAgent = std::string("\xff\x00\xc3", 3); }),
                   {0xC2, 0x57, 0x03, 0xFF, 0x00, 0xC3}},
        EncodeCase{"FieldOrder",
                   with(
                       [](Request& r) {
                         // Assigned in the reverse of the expected order: the wire has Url (100),
                         // then PortDst (600), then Via (2400), so the output follows field
                         // numbers and not the order of assignment.
                         r.Via = "v";
                         r.PortDst = 80;
                         r.Url = "/a";
                       }),
                   {0xA2, 0x06, 0x02, '/', 'a', 0xC0, 0x25, 0x50, 0x82, 0x96, 0x01, 0x01, 'v'}}),
    [](const auto& info) { return info.param.name; });

// Every field's key, as published in the schema's documentation, with a minimal value.
TEST(RequestKeys, EveryFieldHasItsKey) {
  // Holds the key bytes alone; the loop below derives the value bytes from the wire type in the
  // key.
  struct KeyCase {
    void (*fill)(Request&);
    Bytes key;
  };
  // The field numbers run from 100 to 2400 in steps of 100. From AcceptLanguage (2100) on, the key
  // is above 16383 and needs a third byte: 2100 * 8 + 2 = 16802 gives 0xA2 0x83 0x01.
  const std::vector<KeyCase> cases = {
      {[](Request& r) { r.Url = "a"; }, {0xA2, 0x06}},
      {[](Request& r) { r.Reverse = "a"; }, {0xC2, 0x0C}},
      {[](Request& r) { r.IpSrc = "a"; }, {0xE2, 0x12}},
      {[](Request& r) { r.IpDst = "a"; }, {0x82, 0x19}},
      {[](Request& r) { r.PortSrc = 1; }, {0xA0, 0x1F}},
      {[](Request& r) { r.PortDst = 1; }, {0xC0, 0x25}},
      {[](Request& r) { r.TcpSeq = 1; }, {0xE0, 0x2B}},
      {[](Request& r) { r.CreatedAt = 1; }, {0x80, 0x32}},
      {[](Request& r) { r.XForwardedFor = "a"; }, {0xA2, 0x38}},
      {[](Request& r) { r.XRealIP = "a"; }, {0xC2, 0x3E}},
      {[](Request& r) { r.Method = "a"; }, {0xE2, 0x44}},
      {[](Request& r) { r.Origin = "a"; }, {0x82, 0x4B}},
      {[](Request& r) { r.Referer = "a"; }, {0xA2, 0x51}},
      {[](Request& r) { r.UserAgent = "a"; }, {0xC2, 0x57}},
      {[](Request& r) { r.Source = "a"; }, {0xE2, 0x5D}},
      {[](Request& r) { r.Host = "a"; }, {0x82, 0x64}},
      {[](Request& r) { r.Protocol = "a"; }, {0xA2, 0x6A}},
      {[](Request& r) { r.Connection = "a"; }, {0xC2, 0x70}},
      {[](Request& r) { r.XRequestedWith = "a"; }, {0xE2, 0x76}},
      {[](Request& r) { r.AcceptEncoding = "a"; }, {0x82, 0x7D}},
      {[](Request& r) { r.AcceptLanguage = "a"; }, {0xA2, 0x83, 0x01}},
      {[](Request& r) { r.Accept = "a"; }, {0xC2, 0x89, 0x01}},
      {[](Request& r) { r.Cookie = "a"; }, {0xE2, 0x8F, 0x01}},
      {[](Request& r) { r.Via = "a"; }, {0x82, 0x96, 0x01}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Request r = with(cases[i].fill);
    // The wire type is the low three bits of the key, and a varint's first byte holds its lowest
    // bits, so that byte is enough: 0xA2 % 8 is 2 (text), 0xA0 % 8 is 0 (number).
    const bool isText = cases[i].key[0] % 8 == 2;
    // Text "a" is a length of 1 and the letter, the number 1 a single byte. A value of zero or an
    // empty text would not do here, because such a field is left out of the encoding.
    const Bytes expected = concat({cases[i].key, isText ? Bytes{0x01, 'a'} : Bytes{0x01}});
    EXPECT_EQ(hex(*r.Marshal()), hex(expected)) << "field #" << i;
  }
}

// The record expected in after is compared whether or not decoding succeeds, so an error case also
// fixes how much of the input has taken effect.
struct DecodeCase {
  std::string name;
  Request before;
  Bytes wire;
  std::string error;  // empty: decoding succeeds
  Request after;
};

// Two decoding rules the table fixes by number: PortSrc takes the low 32 bits of its varint, so
// 0x85 0x80 0x80 0x80 0x10, which is 2^32 + 5, becomes 5. A group opened by 0x0B (field 1) may be
// closed by 0x14 (end of field 2).
class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ResultAndRecord) {
  const auto& c = GetParam();
  // A copy, because the parameter is const and Unmarshal changes the record it is called on.
  Request r = c.before;
  const auto st = r.Unmarshal(std::span<const std::uint8_t>(c.wire));
  if (c.error.empty()) {
    // The streamed text is evaluated only when the expectation fails, which is when st does hold
    // an error.
    EXPECT_TRUE(st.has_value()) << st.error().text;
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, c.error);
  }
  EXPECT_EQ(r, c.after) << r.String();
}

// A record that already has a value, for telling merging from replacing: input without Url must
// leave "/kept" in place, while a Url of length 0 must clear it.
const Request kUrlSet = with([](Request& r) { r.Url = "/kept"; });

// The error cases also fix which check comes first. 0x04 has field number 0 but is reported as an
// end group, not as an illegal tag. 0x81 0x32 has no value bytes, yet the wrong wire type is
// reported, not the end of input. In NegativeFieldNumber the key is 0x40 shifted left by 28, or
// 2^34; divided by 8 it is 2^31. A length of 2^62 (HugeLength) still fits when added to the
// position and is merely too long, whereas 2^63 - 1 overflows it.
INSTANTIATE_TEST_SUITE_P(
    Wire, DecodeTest,
    ::testing::Values(
        // Errors.
        DecodeCase{"ZeroTag", {}, {0x00}, "proto: Request: illegal tag 0 (wire type 0)", {}},
        DecodeCase{
            "ZeroTagWireType7", {}, {0x07}, "proto: Request: illegal tag 0 (wire type 7)", {}},
        // Field number 2^31 wraps to a negative 32-bit number; the whole key is reported.
        DecodeCase{"NegativeFieldNumber",
                   {},
                   {0x80, 0x80, 0x80, 0x80, 0x40},
                   "proto: Request: illegal tag -2147483648 (wire type 17179869184)",
                   {}},
        DecodeCase{
            "EndGroupField0", {}, {0x04}, "proto: Request: wiretype end group for non-group", {}},
        DecodeCase{
            "EndGroupUnknown", {}, {0x0C}, "proto: Request: wiretype end group for non-group", {}},
        DecodeCase{"EndGroupKnown",
                   {},
                   {0xA4, 0x06},
                   "proto: Request: wiretype end group for non-group",
                   {}},
        DecodeCase{"ShortText", {}, {0xA2, 0x06, 0x05, 0x61}, "unexpected EOF", {}},
        DecodeCase{"TruncatedKey", {}, {0xA2}, "unexpected EOF", {}},
        DecodeCase{"MissingLength", {}, {0xA2, 0x06}, "unexpected EOF", {}},
        DecodeCase{"TruncatedLength", {}, {0xA2, 0x06, 0x80}, "unexpected EOF", {}},
        DecodeCase{"TruncatedNumber", {}, {0xA0, 0x1F, 0x80}, "unexpected EOF", {}},
        DecodeCase{"KeyOverflow", {}, repeat(0xFF, 11), "proto: integer overflow", {}},
        DecodeCase{"NumberOverflow",
                   {},
                   concat({{0xA0, 0x1F}, repeat(0xFF, 10), {0x01}}),
                   "proto: integer overflow",
                   {}},
        DecodeCase{
            "UrlAsVarint", {}, {0xA0, 0x06, 0x01}, "proto: wrong wireType = 0 for field Url", {}},
        DecodeCase{"PortSrcAsText",
                   {},
                   {0xA2, 0x1F, 0x00},
                   "proto: wrong wireType = 2 for field PortSrc",
                   {}},
        DecodeCase{"CreatedAtAsFixed64",
                   {},
                   {0x81, 0x32},
                   "proto: wrong wireType = 1 for field CreatedAt",
                   {}},
        DecodeCase{"ViaAsStartGroup",
                   {},
                   {0x83, 0x96, 0x01},
                   "proto: wrong wireType = 3 for field Via",
                   {}},
        DecodeCase{"NegativeLength",
                   {},
                   concat({{0xA2, 0x06}, repeat(0xFF, 9), {0x01}}),
                   "proto: negative length found during unmarshaling",
                   {}},
        // A length that fits 63 bits but overflows the position counts as negative too.
        DecodeCase{"LengthOverflowsPosition",
                   {},
                   concat({{0xA2, 0x06}, repeat(0xFF, 8), {0x7F}}),
                   "proto: negative length found during unmarshaling",
                   {}},
        DecodeCase{"HugeLength",
                   {},
                   concat({{0xA2, 0x06}, repeat(0x80, 8), {0x40}}),
                   "unexpected EOF",
                   {}},
        DecodeCase{"UnknownWireType6", {}, {0x0E}, "proto: illegal wireType 6", {}},
        DecodeCase{"UnknownShortText", {}, {0x0A, 0x05, 0x61}, "unexpected EOF", {}},
        DecodeCase{"UnknownNegativeLength",
                   {},
                   concat({{0x0A}, repeat(0xFF, 9), {0x01}}),
                   "proto: negative length found during unmarshaling",
                   {}},
        DecodeCase{"UnknownShortFixed64", {}, {0x09, 0x01, 0x02}, "unexpected EOF", {}},
        DecodeCase{"UnknownShortFixed32", {}, {0x0D, 0x01}, "unexpected EOF", {}},
        DecodeCase{"UnknownShortVarint", {}, {0x08, 0x80}, "unexpected EOF", {}},
        DecodeCase{"UnknownVarintOverflow",
                   {},
                   concat({{0x08}, repeat(0xFF, 11)}),
                   "proto: integer overflow",
                   {}},
        DecodeCase{"UnclosedGroup", {}, {0x0B, 0x08, 0x01}, "unexpected EOF", {}},
        DecodeCase{"BadWireTypeInGroup", {}, {0x0B, 0x0F, 0x0C}, "proto: illegal wireType 7", {}},
        // Fields before the problem keep their new values.
        DecodeCase{"KeepsEarlierFields",
                   {},
                   {0xA2, 0x06, 0x01, 'a', 0xA0, 0x06, 0x01},
                   "proto: wrong wireType = 0 for field Url",
                   with([](Request& r) { r.Url = "a"; })},

        // Successes.
        DecodeCase{"Empty", kUrlSet, {}, "", kUrlSet},
        DecodeCase{"DoesNotClear", kUrlSet, {0xA0, 0x1F, 0x01}, "", with([](Request& r) {
                     r.Url = "/kept";
                     r.PortSrc = 1;
                   })},
        DecodeCase{"UnknownField1", kUrlSet, {0x0A, 0x01, 0x61}, "", kUrlSet},
        DecodeCase{"UnknownOfEveryKind",
                   {},
                   concat({{0x08, 0x96, 0x01},  // varint
                           {0x09},
                           repeat(0x11, 8),  // fixed 64
                           {0x0D},
                           repeat(0x22, 4),                       // fixed 32
                           {0xFA, 0x01, 0x02, 'z', 'z'},          // text, field 31
                           {0x0B, 0x08, 0x01, 0x13, 0x14, 0x0C},  // group in a group
                           {0x0B, 0x14},                          // end number not compared
                           {0xA2, 0x06, 0x01, 'a'},
                           {0xB2, 0x09, 0x01, 'x'}}),  // text, field 150
                   "",
                   with([](Request& r) { r.Url = "a"; })},
        DecodeCase{"LastValueWins",
                   {},
                   {0xA2, 0x06, 0x01, 'a', 0xA2, 0x06, 0x01, 'b'},
                   "",
                   with([](Request& r) { r.Url = "b"; })},
        DecodeCase{"EmptyTextClears", kUrlSet, {0xA2, 0x06, 0x00}, "", {}},
        DecodeCase{"PortKeepsLow32Bits",
                   {},
                   {0xA0, 0x1F, 0x85, 0x80, 0x80, 0x80, 0x10},
                   "",
                   with([](Request& r) { r.PortSrc = 5; })},
        DecodeCase{"CreatedAtTenBytes",
                   {},
                   concat({{0x80, 0x32}, repeat(0xFF, 9), {0x01}}),
                   "",
                   with([](Request& r) { r.CreatedAt = -1; })},
        DecodeCase{"InvalidUtf8Kept", {}, {0x82, 0x64, 0x02, 0xC3, 0x28}, "", with([](Request& r) {
                     // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one. The
                     // text is stored unchanged and no error is raised.
                     r.Host = "\xC3\x28";
                   })}),
    [](const auto& info) { return info.param.name; });

// Fields with a zero or empty value are left out, and a space follows each printed field, the last
// one included. Quotes, backslashes, newlines, carriage returns and tabs get a short escape; other
// bytes outside printable ASCII become three octal digits, so 0xC3 prints as \303.
TEST(RequestString, CompactTextForm) {
  struct Case {
    Request record;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {with([](Request& r) {
         r.Url = "/a";
         r.PortDst = 80;
       }),
       "Url:\"/a\" PortDst:80 "},
      {with([](Request& r) { r.CreatedAt = -5; }), "CreatedAt:-5 "},
      {with([](Request& r) { r.TcpSeq = UINT32_MAX; }), "TcpSeq:4294967295 "},
      {with([](Request& r) { r.Method = std::string("q\"b\\s\n\r\t\x01\x7f\xc3\xa9 ~", 14); }),
       R"(Method:"q\"b\\s\n\r\t\001\177\303\251 ~" )"},
      {with([](Request& r) { r.Host = std::string(1, '\0'); }), R"(Host:"\000" )"},
      {with([](Request& r) {
         // Set out of order on purpose of the check: the text must list IpSrc (300), CreatedAt
         // (800) and Via (2400) by field number.
         r.Via = "v";
         r.IpSrc = "1.2.3.4";
         r.CreatedAt = 7;
       }),
       "IpSrc:\"1.2.3.4\" CreatedAt:7 Via:\"v\" "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.record.String(), c.text);
}

TEST(RequestReset, ZeroesEveryField) {
  Request r;
  // Url "a", PortSrc 1, CreatedAt 127, Via "v" and Source "s", a mix of texts and numbers. Via
  // (2400) comes before Source (1500), so decoding must also accept fields out of number order.
  const Bytes all = {0xA2, 0x06, 0x01, 'a',  0xA0, 0x1F, 0x01, 0x80, 0x32, 0x7F,
                     0x82, 0x96, 0x01, 0x01, 'v',  0xE2, 0x5D, 0x01, 's'};
  ASSERT_TRUE(r.Unmarshal(std::span<const std::uint8_t>(all)).has_value());
  // Makes sure there is something to clear; on an empty record the checks after Reset would pass
  // without proving anything.
  ASSERT_NE(r.Size(), 0u);
  r.Reset();
  EXPECT_EQ(r, Request{});
  EXPECT_EQ(r.Size(), 0u);
}

}  // namespace
}  // namespace kiv::data
