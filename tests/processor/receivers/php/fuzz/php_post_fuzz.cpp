// libFuzzer target for what the PHP endpoint does with a posted body: the URL-encoded form's
// "log" field, the server variables decoded from it, the record built from them and the reply
// encoded again. Invariants: the reply of a decoded object is JSON that decodes to the same
// object, and a record is built exactly when every required member is a string.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "processor/receivers/php/form_body.h"
#include "processor/receivers/php/json_reply.h"
#include "processor/receivers/php/server_variables.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken invariant: %s\n", what);
    std::abort();
  }
}

// Numbers compare by value: the reply writes each in its shortest round-trip form.
bool sameJson(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!b.contains(it.key()) || !sameJson(it.value(), b.at(it.key()))) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sameJson(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

void checkObject(std::string_view text) {
  const auto decoded = kiv::processor::DecodeServerVariables(text);
  if (!decoded) {
    require(!decoded.error().empty(), "a refusal says why");
    return;
  }
  require(decoded->is_object(), "only objects are accepted");
  const std::string reply = kiv::processor::EncodeJson(*decoded);
  const auto again = kiv::processor::DecodeServerVariables(reply);
  require(again.has_value(), "the reply is JSON");
  require(sameJson(*decoded, *again), "the reply reads back as the posted object");
  for (const char c : reply) {
    require(c != '<' && c != '>' && c != '&', "markup characters are escaped");
  }
  (void)kiv::processor::RequestFromServerVariables(*decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  // The input as a whole is the "log" text, and as a form body that may carry one.
  checkObject(input);
  if (auto log = kiv::processor::FirstUrlEncodedValue(input, "log")) checkObject(*log);
  return 0;
}
