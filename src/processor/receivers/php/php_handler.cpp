#include "processor/receivers/php/php_handler.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "processor/receivers/php/json_reply.h"
#include "processor/receivers/php/server_variables.h"

namespace kiv::processor {

PhpReply HandleLog(std::string_view log, bool trace, Channels& channels) {
  auto object = DecodeServerVariables(log);
  if (!object) {
    return PhpReply{.status = 422,
                    .contentType = kJsonContentType,
                    .body = EncodeJson(nlohmann::json{{"error", object.error()}}),
                    .failure = {}};
  }
  auto record = RequestFromServerVariables(*object);
  if (!record)
    return PhpReply{.status = 500, .contentType = {}, .body = {}, .failure = record.error().text};
  if (trace) channels.InfoChan.Send(fmt::format("[{}] {}\n", record->Source, record->Url));
  // Waits while the queue is full: the poster sees a slow answer, not a lost record.
  if (!channels.ReqChan.Send(std::move(*record))) {
    return PhpReply{
        .status = 500, .contentType = {}, .body = {}, .failure = "the request queue is closed"};
  }
  return PhpReply{
      .status = 200, .contentType = kJsonContentType, .body = EncodeJson(*object), .failure = {}};
}

}  // namespace kiv::processor
