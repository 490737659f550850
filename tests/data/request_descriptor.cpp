/*
 * Serializes the description of the Request message by hand, with varints and length prefixes,
 * from the same field table the codec uses. Nested messages are built from the inside out, as a
 * length must be known before its bytes are written: each field goes into the message, and the
 * message into the file.
 */
#include "request_descriptor.h"

#include <cstdint>
#include <string_view>

#include "data/request_fields.h"
#include "data/varint.h"

namespace kiv::testing {
namespace {

// Field numbers and enum values of descriptor.proto that the schema uses.
enum : std::uint32_t {
  // Numbers repeat because each message type counts its own fields.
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
  // A varint holds 7 bits per byte, so 64 bits need at most ten.
  std::uint8_t buf[10];
  const std::uint8_t* end = data::putVarint(buf, v);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(end - buf));
}

void appendVarintField(std::string& out, std::uint32_t number, std::uint64_t v) {
  // The low three bits hold the wire type, 0 for a varint: field 3 gives 24.
  appendVarint(out, number << 3);
  appendVarint(out, v);
}

void appendBytesField(std::string& out, std::uint32_t number, std::string_view bytes) {
  // Wire type 2 announces a length: field 1 gives 10.
  appendVarint(out, number << 3 | 2);
  appendVarint(out, bytes.size());
  out.append(bytes);
}

std::uint64_t protoType(data::FieldKind kind) {
  switch (kind) {
    case data::FieldKind::kText:
      return kTypeString;
    case data::FieldKind::kUint32:
      return kTypeUint32;
    case data::FieldKind::kInt64:
      return kTypeInt64;
  }
  return kTypeString;
}

}  // namespace

std::string RequestDescriptorProto() {
  std::string message;
  appendBytesField(message, kMessageName, "Request");
  for (const auto& f : data::kRequestFields) {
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

}  // namespace kiv::testing
