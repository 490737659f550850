/*
 * Builds the JSON line by walking the field table, so a field added there appears in the output
 * without a change here.
 */
#include "record_json.h"

#include <nlohmann/json.hpp>

#include "data/request_fields.h"

namespace kiv::sub {

std::string RecordJson(const data::Request& record) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  for (const auto& f : data::kRequestFields) {
    const std::string name(f.name);
    switch (f.kind) {
      case data::FieldKind::kText:
        line[name] = record.*f.text;
        break;
      case data::FieldKind::kUint32:
        line[name] = record.*f.u32;
        break;
      case data::FieldKind::kInt64:
        line[name] = record.*f.i64;
        break;
    }
  }
  // Indent -1 keeps everything on one line, and line breaks inside text are escaped, so one record
  // never spans two lines.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kiv::sub
