/*
 * Sends JetStream API requests over the NATS client and picks single values out of the JSON
 * answers by text search instead of parsing them. The stream functions all go through JsApi, whose
 * empty string for a failed connection or request then shows up as a failed assertion, -1 or an
 * empty payload.
 */
#include "jetstream_api.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <cstdint>
#include <string_view>

namespace kiv::testing {

std::string JsApi(const std::string& url, const std::string& subject, const std::string& body) {
  natsConnection* conn = nullptr;
  if (natsConnection_ConnectTo(&conn, url.c_str()) != NATS_OK) return "";
  natsMsg* reply = nullptr;
  std::string answer;
  if (natsConnection_Request(&reply, conn, subject.c_str(), body.data(),
                             static_cast<int>(body.size()), 5000) == NATS_OK) {
    // Copied out first, because the data belongs to reply and goes with it.
    answer.assign(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
  }
  natsConnection_Destroy(conn);
  return answer;
}

void CreateStream(const std::string& url, const std::string& name, const std::string& subject,
                  int replicas) {
  const std::string answer =
      JsApi(url, "$JS.API.STREAM.CREATE." + name,
            R"({"name":")" + name + R"(","subjects":[")" + subject +
                R"("],"storage":"file","num_replicas":)" + std::to_string(replicas) + "}");
  // A fatal assertion returns from this function only; the calling test runs on unless it checks
  // for the failure.
  ASSERT_NE(answer.find("\"config\""), std::string::npos) << answer;
}

std::int64_t StreamMessages(const std::string& url, const std::string& name) {
  const std::string answer = JsApi(url, "$JS.API.STREAM.INFO." + name, "");
  const std::string key = "\"messages\":";
  // Searching from "state" skips anything earlier in the answer. Without a "state" the start is
  // npos, the search finds nothing, and the result is -1.
  const auto at = answer.find(key, answer.find("\"state\""));
  if (at == std::string::npos) return -1;
  return std::stoll(answer.substr(at + key.size()));
}

namespace {

// The API gives a message's payload in standard base64.
std::string base64Decode(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int have = 0;
  for (const char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (v < 0) continue;  // padding
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    // A byte is due once 8 bits are pending. "TWE=" gives 19, 22, 4: after 12 bits 'M' goes out
    // and 4 stay, after 10 'a' goes out and 2 are dropped. Older bits shifted out of the top of
    // bits were already written.
    if ((have += 6) >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((bits >> have) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::string StreamMessage(const std::string& url, const std::string& name, std::uint64_t seq) {
  const std::string answer =
      JsApi(url, "$JS.API.STREAM.MSG.GET." + name, R"({"seq":)" + std::to_string(seq) + "}");
  const std::string key = "\"data\":\"";
  const auto at = answer.find(key);
  if (at == std::string::npos) return "";
  const auto begin = at + key.size();
  // The next quote ends the value, since base64 text holds neither quotes nor escapes.
  return base64Decode(std::string_view(answer).substr(begin, answer.find('"', begin) - begin));
}

}  // namespace kiv::testing
