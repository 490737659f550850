// Our hand-written codec against the reference protobuf library, using the C++ that protoc
// generates from proto/request.proto: same bytes for the same record, each side decodes the
// other, and the schema our field table describes is the one protoc builds.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "data/request.h"
#include "data/request_fields.h"
#include "request.pb.h"
#include "request_descriptor.h"

namespace kiv::data {
namespace {

namespace pb = google::protobuf;
using Theirs = ::data::Request;

// Gives null for a name the schema lacks. SchemaMatchesFieldTable is the test that reports such a
// field; the copying functions use the result as it is.
const pb::FieldDescriptor* theirField(const RequestField& f) {
  return Theirs::descriptor()->FindFieldByName(std::string(f.name));
}

// Copies our record into theirs field by field, through reflection by name.
Theirs toTheirs(const Request& r) {
  Theirs t;
  const pb::Reflection* refl = t.GetReflection();
  for (const auto& f : kRequestFields) {
    const auto* fd = theirField(f);
    // The kind tells which member pointer of the table entry applies. It must also agree with the
    // type in the schema, since protobuf reflection aborts on a setter of another type.
    switch (f.kind) {
      case FieldKind::kText:
        refl->SetString(&t, fd, r.*f.text);
        break;
      case FieldKind::kUint32:
        refl->SetUInt32(&t, fd, r.*f.u32);
        break;
      case FieldKind::kInt64:
        refl->SetInt64(&t, fd, r.*f.i64);
        break;
    }
  }
  return t;
}

// Takes the base class so that it serves both the generated message and the dynamic one. The
// fields are therefore looked up in the message's own descriptor: reflection accepts only field
// descriptors that belong to the message's type, and the dynamic type comes from another pool.
Request fromTheirs(const pb::Message& t) {
  Request r;
  const pb::Reflection* refl = t.GetReflection();
  const pb::Descriptor* desc = t.GetDescriptor();
  for (const auto& f : kRequestFields) {
    const auto* fd = desc->FindFieldByName(std::string(f.name));
    switch (f.kind) {
      case FieldKind::kText:
        r.*f.text = refl->GetString(t, fd);
        break;
      case FieldKind::kUint32:
        r.*f.u32 = refl->GetUInt32(t, fd);
        break;
      case FieldKind::kInt64:
        r.*f.i64 = refl->GetInt64(t, fd);
        break;
    }
  }
  return r;
}

// Gives the bytes as a string, the form in which protobuf hands out and accepts them here.
std::string marshal(const Request& r) {
  const auto bytes = r.Marshal();
  return std::string(bytes->begin(), bytes->end());
}

// Records with a random subset of fields: valid UTF-8 text (the reference library rejects
// anything else in a proto3 string) of lengths around the varint boundaries, and numbers at
// the edges of their ranges.
class RecordGenerator {
 public:
  // The same seed gives the same records, so a record number in a failure message can be
  // reproduced.
  explicit RecordGenerator(std::uint64_t seed) : rng_(seed) {}

  Request next() {
    Request r;
    for (const auto& f : kRequestFields) {
      // About one field in three keeps its default, a case in which proto3 writes nothing for it.
      if (pick(3) == 0) continue;
      switch (f.kind) {
        case FieldKind::kText:
          r.*f.text = text();
          break;
        case FieldKind::kUint32:
          // Keeps the low 32 bits, so 0x100000000 becomes 0 and the largest 64-bit value becomes
          // 0xFFFFFFFF.
          r.*f.u32 = static_cast<std::uint32_t>(number());
          break;
        case FieldKind::kInt64:
          // The upper edges turn negative: 0x8000000000000000 becomes the smallest value and all
          // ones becomes -1, both of which take ten bytes as a varint.
          r.*f.i64 = static_cast<std::int64_t>(number());
          break;
      }
    }
    return r;
  }

 private:
  // A number from 0 to n - 1; n must not be zero.
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

  std::uint64_t number() {
    // A varint grows to two bytes at 128 and to three at 16384, so both sides of each step are
    // here.
    static constexpr std::uint64_t kEdges[] = {0,
                                               1,
                                               127,
                                               128,
                                               16383,
                                               16384,
                                               65535,
                                               0x7FFFFFFF,
                                               0xFFFFFFFF,
                                               0x100000000ULL,
                                               0x7FFFFFFFFFFFFFFFULL,
                                               0x8000000000000000ULL,
                                               0xFFFFFFFFFFFFFFFFULL};
    // Half of the numbers are edges. The others are shifted right by 0 to 63 bits, which spreads
    // them over all magnitudes; unshifted, nearly all would be huge.
    return pick(2) ? kEdges[pick(std::size(kEdges))] : rng_() >> pick(64);
  }

  std::string text() {
    static constexpr std::size_t kLengths[] = {0, 1, 2, 126, 127, 128, 129, 300, 16383, 16384};
    // nullptr stands for a NUL byte, which C strings cannot hold.
    static const char* const kPieces[] = {"a",  "/",   " ", "\"", "\\", "\n",
                                          "\t", "%20", "é", "€",  "𝄞",  nullptr};
    const std::size_t len = pick(2) ? kLengths[pick(std::size(kLengths))] : pick(64);
    std::string s;
    // Whole pieces are appended, which keeps the UTF-8 valid. The length is thus a minimum: with
    // one byte to go, a four-byte piece overshoots it by three.
    while (s.size() < len) {
      const char* piece = kPieces[pick(std::size(kPieces))];
      if (piece == nullptr) {
        s += '\0';
      } else {
        s += piece;
      }
    }
    return s;
  }

  std::mt19937_64 rng_;
};

TEST(RequestProtobuf, SchemaMatchesFieldTable) {
  const pb::Descriptor* desc = Theirs::descriptor();
  EXPECT_EQ(desc->full_name(), "data.Request");
  // Together with the lookup of every table entry below, equal counts mean that the schema has no
  // field the table lacks.
  ASSERT_EQ(desc->field_count(), static_cast<int>(kRequestFields.size()));
  for (const auto& f : kRequestFields) {
    const auto* fd = theirField(f);
    ASSERT_NE(fd, nullptr) << f.name;
    EXPECT_EQ(fd->number(), f.number) << f.name;
    const auto expected = f.kind == FieldKind::kText     ? pb::FieldDescriptor::TYPE_STRING
                          : f.kind == FieldKind::kUint32 ? pb::FieldDescriptor::TYPE_UINT32
                                                         : pb::FieldDescriptor::TYPE_INT64;
    EXPECT_EQ(fd->type(), expected) << f.name;
  }
}

TEST(RequestProtobuf, SameBytesBothWays) {
  RecordGenerator gen(20240611);
  for (int i = 0; i < 3000; ++i) {
    const Request ours = gen.next();
    const std::string ourBytes = marshal(ours);
    ASSERT_EQ(ourBytes.size(), ours.Size());

    const Theirs theirs = toTheirs(ours);
    std::string theirBytes;
    ASSERT_TRUE(theirs.SerializeToString(&theirBytes));
    // Equal bytes require more than equal content: both sides must write the fields in the same
    // order and leave out the same ones as defaults.
    ASSERT_EQ(ourBytes, theirBytes) << "record " << i << ": " << ours.String();

    Theirs parsed;
    ASSERT_TRUE(parsed.ParseFromString(ourBytes)) << ours.String();
    EXPECT_EQ(fromTheirs(parsed), ours) << ours.String();

    // Our decoder gets the library's bytes, and the result must equal the record the round began
    // with.
    Request decoded;
    ASSERT_TRUE(decoded.Unmarshal(theirBytes).has_value());
    EXPECT_EQ(decoded, ours);
  }
}

// What another writer may add to the message: unknown fields of every wire type, groups
// included, between the known ones. We skip them and keep the known fields.
TEST(RequestProtobuf, SkipsUnknownFieldsTheyWrite) {
  Theirs t;
  t.set_url("/x");
  t.set_createdat(-42);
  t.set_via("1.1 proxy");
  pb::UnknownFieldSet* unknown = t.GetReflection()->MutableUnknownFields(&t);
  // The numbers of Request are multiples of 100, as DescriptorIsProtocs checks, so none of the
  // numbers added here belongs to it.
  unknown->AddVarint(1, 150);
  unknown->AddFixed32(2, 0xDEADBEEF);
  unknown->AddFixed64(3, 0x0123456789ABCDEFULL);
  unknown->AddLengthDelimited(150, "not ours");
  // A group carries no length, only a start and an end marker, so skipping one means walking
  // through its content, and the group inside it shows that nesting is followed.
  pb::UnknownFieldSet* group = unknown->AddGroup(4);
  group->AddVarint(1, 1);
  group->AddGroup(5)->AddLengthDelimited(6, "deep");
  unknown->AddVarint(536870911, 7);  // the largest field number
  std::string bytes;
  ASSERT_TRUE(t.SerializeToString(&bytes));

  Request r;
  ASSERT_TRUE(r.Unmarshal(bytes).has_value());
  // Every other field stays at its default, so the comparison also shows that nothing skipped
  // ended up in a known field.
  Request expected;
  expected.Url = "/x";
  expected.CreatedAt = -42;
  expected.Via = "1.1 proxy";
  EXPECT_EQ(r, expected);
}

TEST(RequestProtobuf, DescriptorIsProtocs) {
  pb::FileDescriptorProto ours;
  ASSERT_TRUE(ours.ParseFromString(kiv::testing::RequestDescriptorProto()));

  pb::FileDescriptorProto protocs;
  Theirs::descriptor()->file()->CopyTo(&protocs);
  // CopyTo leaves the JSON names out. Without this call each field would differ, because our
  // descriptor does write them.
  Theirs::descriptor()->file()->CopyJsonNameTo(&protocs);
  std::string diff;
  pb::util::MessageDifferencer differ;
  // Has to be set before Compare, which fills the string as it finds differences.
  differ.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differ.Compare(ours, protocs)) << diff;

  EXPECT_EQ(ours.name(), "request.proto");
  EXPECT_EQ(ours.package(), "data");
  EXPECT_EQ(ours.syntax(), "proto3");
  ASSERT_EQ(ours.message_type_size(), 1);
  const auto& msg = ours.message_type(0);
  EXPECT_EQ(msg.name(), "Request");
  ASSERT_EQ(msg.field_size(), 24);
  for (int i = 0; i < msg.field_size(); ++i) {
    // The numbers run from 100 at index 0 to 2400 at index 23.
    EXPECT_EQ(msg.field(i).number(), 100 * (i + 1));
    EXPECT_EQ(msg.field(i).json_name(), msg.field(i).name());
    EXPECT_EQ(msg.field(i).label(), pb::FieldDescriptorProto::LABEL_OPTIONAL);
  }

  // A consumer that knows nothing but our descriptor decodes our bytes.
  pb::DescriptorPool pool;
  // BuildFile validates the description and gives null if it does not hold together. The pool is
  // separate from the one with the generated classes, so nothing compiled in can help with the
  // decoding.
  const pb::FileDescriptor* file = pool.BuildFile(ours);
  ASSERT_NE(file, nullptr);
  const pb::Descriptor* desc = pool.FindMessageTypeByName("data.Request");
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc, file->message_type(0));
  // The pool must outlive the factory, and the factory the messages made from its prototypes. The
  // order of declaration sees to that, since locals are destroyed in reverse.
  pb::DynamicMessageFactory factory(&pool);
  std::unique_ptr<pb::Message> dyn(factory.GetPrototype(desc)->New());
  Request r = RecordGenerator(7).next();
  // The generator may have left these fields at their defaults, so they get values that must
  // appear in the bytes.
  r.Url = "/dynamic?q=1";
  r.PortSrc = 443;
  r.CreatedAt = 1700000000123456789;
  ASSERT_TRUE(dyn->ParseFromString(marshal(r)));
  EXPECT_EQ(fromTheirs(*dyn), r);
}

}  // namespace
}  // namespace kiv::data
