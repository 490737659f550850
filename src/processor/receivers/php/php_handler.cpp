#include "processor/receivers/php/php_handler.h"

#include <nlohmann/json.hpp>

#include "processor/receivers/php/json_reply.h"
#include "processor/receivers/php/scanned_server_variables.h"
#include "processor/receivers/php/server_variables.h"
#include "processor/send_request.h"

namespace kiv::processor {
namespace {

// The record and the reply for a decoded object, whichever reader decoded it.
template <class Object>
PhpReply replyFor(const Object& object, std::size_t postedSize, bool trace, Channels& channels) {
  auto record = RequestFromServerVariables(object);
  if (!record) {
    return PhpReply{.status = 500,
                    .contentType = {},
                    .body = {},
                    .failure = record.error().text,
                    .report = channels.Rejects.Admit()};
  }
  // Waits while the queue is full: the poster sees a slow answer, not a lost record.
  if (!SendRequest(std::move(*record), trace, channels)) {
    return PhpReply{
        .status = 500, .contentType = {}, .body = {}, .failure = "the request queue is closed"};
  }
  return PhpReply{.status = 200,
                  .contentType = kJsonContentType,
                  .body = EncodeJson(object, postedSize),
                  .failure = {}};
}

}  // namespace

PhpReply HandleLog(std::string_view log, bool trace, Channels& channels) {
  // The usual post is read in one pass; anything else by the full decoder, with its messages.
  if (const auto scanned = ScanServerVariables(log)) {
    return replyFor(*scanned, log.size(), trace, channels);
  }
  auto object = DecodeServerVariables(log);
  if (!object) {
    channels.Rejects.Admit();  // counted; the poster's answer says what is wrong
    return PhpReply{.status = 422,
                    .contentType = kJsonContentType,
                    .body = EncodeJson(nlohmann::json{{"error", object.error()}}),
                    .failure = {}};
  }
  return replyFor(*object, log.size(), trace, channels);
}

}  // namespace kiv::processor
