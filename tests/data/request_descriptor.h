#pragma once
// The schema of Request as the field table describes it: the serialized FileDescriptorProto
// of request.proto, made without protoc, so that the tests can hold the table against what
// protoc makes of proto/request.proto.

#include <string>

namespace kiv::testing {

// Fields in number order, as protobuf serializers write them.
std::string RequestDescriptorProto();

}  // namespace kiv::testing
