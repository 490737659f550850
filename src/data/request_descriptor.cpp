// The schema of Request as the protobuf run time knows it: the serialized FileDescriptorProto
// of request.proto, gzip-compressed. It is built from the field table on first use, so the
// program needs no protoc; the tests check it against what protoc makes of proto/request.proto.

#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "data/request.h"
#include "data/request_fields.h"
#include "data/varint.h"

namespace kiv::data {
namespace {

// Field numbers and enum values of descriptor.proto that the schema uses.
enum : std::uint32_t {
  kFileName = 1,
  kFilePackage = 2,
  kFileMessageType = 4,
  kFileSyntax = 12,
  kMessageName = 1,
  kMessageField = 2,
  kFieldName = 1,
  kFieldNumber = 3,
  kFieldLabel = 4,
  kFieldType = 5,
  kFieldJsonName = 10,
  kLabelOptional = 1,
  kTypeInt64 = 3,
  kTypeString = 9,
  kTypeUint32 = 13,
};

void appendVarint(std::string& out, std::uint64_t v) {
  std::uint8_t buf[10];
  const std::uint8_t* end = putVarint(buf, v);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(end - buf));
}

void appendVarintField(std::string& out, std::uint32_t number, std::uint64_t v) {
  appendVarint(out, number << 3);
  appendVarint(out, v);
}

void appendBytesField(std::string& out, std::uint32_t number, std::string_view bytes) {
  appendVarint(out, number << 3 | 2);
  appendVarint(out, bytes.size());
  out.append(bytes);
}

std::uint64_t protoType(FieldKind kind) {
  switch (kind) {
    case FieldKind::kText:
      return kTypeString;
    case FieldKind::kUint32:
      return kTypeUint32;
    case FieldKind::kInt64:
      return kTypeInt64;
  }
  return kTypeString;
}

// Fields are written in number order, as protobuf serializers do.
std::string fileDescriptorProto() {
  std::string message;
  appendBytesField(message, kMessageName, "Request");
  for (const auto& f : kRequestFields) {
    std::string field;
    appendBytesField(field, kFieldName, f.name);
    appendVarintField(field, kFieldNumber, static_cast<std::uint64_t>(f.number));
    appendVarintField(field, kFieldLabel, kLabelOptional);
    appendVarintField(field, kFieldType, protoType(f.kind));
    appendBytesField(field, kFieldJsonName, f.name);
    appendBytesField(message, kMessageField, field);
  }
  std::string file;
  appendBytesField(file, kFileName, "request.proto");
  appendBytesField(file, kFilePackage, "data");
  appendBytesField(file, kFileMessageType, message);
  appendBytesField(file, kFileSyntax, "proto3");
  return file;
}

std::vector<std::uint8_t> gzip(std::string_view in) {
  z_stream zs{};
  // 15 + 16: a gzip wrapper around a full-window deflate stream.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::vector<std::uint8_t> out(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // The output buffer was sized by deflateBound, so one call finishes the stream.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

}  // namespace

std::pair<std::span<const std::uint8_t>, std::vector<int>> Request::Descriptor() {
  static const std::vector<std::uint8_t> compressed = gzip(fileDescriptorProto());
  return {std::span<const std::uint8_t>(compressed), {0}};
}

}  // namespace kiv::data
