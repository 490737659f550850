#pragma once
// The /php handler: one post's "log" value in, one reply out. A value that decodes to an
// object with every required member becomes a record that is queued on ReqChan (after the
// trace line on InfoChan when tracing) before the reply is made, so a full queue holds the
// reply back instead of losing the record. Safe to call from several threads at once: each
// call makes its own record and hands it over whole.

#include <string>
#include <string_view>

#include "processor/channels.h"

namespace kiv::processor {

struct PhpReply {
  int status = 200;
  std::string contentType;  // empty with an empty body
  std::string body;
  // Set with status 500: what failed, for the failure report; never sent to the poster.
  std::string failure;
  // With status 500: whether the failure report is written. A rejected post's report is
  // written only within the bound on entries about rejected input (Channels::Rejects).
  bool report = true;
};

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// 200 with the object encoded again; 422 with {"error": ...} for a value that is no object;
// 500 with an empty body (and failure set) for a missing or wrong-kind member. With trace the
// line "[Source] Url\n" goes to InfoChan first. Every 422 and every 500 for a member counts as
// a rejected post (Channels::Rejects).
PhpReply HandleLog(std::string_view log, bool trace, Channels& channels);

}  // namespace kiv::processor
