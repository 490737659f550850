#pragma once
// JSON text for replies, in the form that browsers and PHP clients can embed safely: object
// members in ascending byte order of their names, "<", ">", "&", U+2028 and U+2029 inside
// strings written as \u escapes (with the usual escapes for quotes, backslashes and control
// characters), and every number as the shortest decimal that reads back as the same 64-bit
// floating-point value, in plain notation from 1e-6 up to 1e21 and in exponent notation
// outside ("1e+21", "1e-7"). Pure functions.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "processor/receivers/php/scanned_server_variables.h"

namespace kiv::processor {

// The text of v; strings must be valid UTF-8 (as the decoder makes them). sizeHint sizes the
// buffer up front: the length of the posted text, which the reply rarely exceeds by much.
std::string EncodeJson(const nlohmann::json& v, std::size_t sizeHint = 0);

// The text of scanned server variables, the same as for the full decoder's object.
std::string EncodeJson(const ScannedServerVariables& object, std::size_t sizeHint = 0);

// The shortest round-trip text of d in the form above.
std::string FormatJsonNumber(double d);

}  // namespace kiv::processor
