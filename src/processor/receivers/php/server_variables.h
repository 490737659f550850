#pragma once
// The posted server variables: the "log" text decoded as one JSON object, and the record that
// the object stands for. Numbers are read as 64-bit floating-point values, as a JavaScript or
// PHP reader of the same text would see them. Pure functions.

#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "data/request.h"
#include "processor/receivers/php/scanned_server_variables.h"

namespace kiv::processor {

// Nesting deeper than this is refused rather than walked.
inline constexpr int kServerVariablesMaxDepth = 10000;

// A walk over the arrays and objects in text, strings skipped: the deepest nesting met, the
// nesting still open where the walk ended, and where it ended: after the value that opened
// first once it closes (stopWhenClosed), else at the end of text.
struct Nesting {
  int deepest = 0;
  int open = 0;
  std::size_t end = 0;
};
Nesting WalkNesting(std::string_view text, bool stopWhenClosed);

// The object in text. JSON null reads as an object without members. Anything else that is not
// a JSON object fails with the decoder's description: "unexpected end of JSON input" for text
// that ends too early (empty text included), "cannot unmarshal array into an object" for a
// value of another kind, the parser's message for malformed text.
std::expected<nlohmann::json, std::string> DecodeServerVariables(std::string_view text);

// The record for an object returned by DecodeServerVariables, by the table of members:
//   REMOTE_ADDR -> IpSrc, Origin, Source   SERVER_ADDR -> IpDst   REQUEST_URI -> Url
//   REQUEST_METHOD -> Method   SERVER_NAME -> Host   SERVER_PROTOCOL -> Protocol
//   HTTP_USER_AGENT -> UserAgent   HTTP_CONNECTION -> Connection   HTTP_ACCEPT -> Accept
//   HTTP_ACCEPT_ENCODING -> AcceptEncoding   HTTP_ACCEPT_LANGUAGE -> AcceptLanguage
//   HTTP_COOKIE -> Cookie   (required JSON strings)
//   HTTP_REFERER -> Referer   HTTP_X_FORWARDED_FOR -> XForwardedFor   (optional JSON strings)
//   REMOTE_PORT -> PortSrc   SERVER_PORT -> PortDst   (numbers, fraction dropped, taken as
//   unsigned 32-bit values)   REQUEST_TIME -> CreatedAt (seconds, fraction dropped, times 10^9)
// A number member of another kind, or out of range, gives 0. A missing or wrong-kind text
// member fails with a text naming it.
std::expected<data::Request, base::Error> RequestFromServerVariables(const nlohmann::json& object);

// The record for scanned server variables; the same as for the full decoder's object.
std::expected<data::Request, base::Error> RequestFromServerVariables(
    const ScannedServerVariables& object);

}  // namespace kiv::processor
