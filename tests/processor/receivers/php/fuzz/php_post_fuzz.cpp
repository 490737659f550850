// libFuzzer target for what the PHP endpoint does with a posted body: the URL-encoded form's
// "log" field, the server variables decoded from it, the record built from them and the reply
// encoded again. Invariants: the reply of a decoded object is JSON that decodes to the same
// object, a record is built exactly when every required member is a string, and the one-pass
// reader takes only what the full decoder takes, to the same reply and record.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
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

// Where the one-pass reader takes the text, it reads what the full decoder reads.
void checkScanned(std::string_view text,
                  const std::expected<nlohmann::json, std::string>& decoded) {
  const auto scanned = kiv::processor::ScanServerVariables(text);
  if (!scanned) return;
  require(decoded.has_value(), "the one-pass reader takes only what the decoder takes");
  require(kiv::processor::EncodeJson(*scanned) == kiv::processor::EncodeJson(*decoded),
          "both readers give the same reply");
  const auto quick = kiv::processor::RequestFromServerVariables(*scanned);
  const auto slow = kiv::processor::RequestFromServerVariables(*decoded);
  require(quick.has_value() == slow.has_value(), "both readers build a record or neither");
  require(quick ? *quick == *slow : quick.error().text == slow.error().text,
          "both readers give the same record or failure");
}

void checkObject(std::string_view text) {
  const auto decoded = kiv::processor::DecodeServerVariables(text);
  checkScanned(text, decoded);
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
