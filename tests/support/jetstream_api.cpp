#include "jetstream_api.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

namespace kiv::testing {

std::string JsApi(const std::string& url, const std::string& subject, const std::string& body) {
  natsConnection* conn = nullptr;
  if (natsConnection_ConnectTo(&conn, url.c_str()) != NATS_OK) return "";
  natsMsg* reply = nullptr;
  std::string answer;
  if (natsConnection_Request(&reply, conn, subject.c_str(), body.data(),
                             static_cast<int>(body.size()), 5000) == NATS_OK) {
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
  ASSERT_NE(answer.find("\"config\""), std::string::npos) << answer;
}

std::int64_t StreamMessages(const std::string& url, const std::string& name) {
  const std::string answer = JsApi(url, "$JS.API.STREAM.INFO." + name, "");
  const std::string key = "\"messages\":";
  const auto at = answer.find(key, answer.find("\"state\""));
  if (at == std::string::npos) return -1;
  return std::stoll(answer.substr(at + key.size()));
}

}  // namespace kiv::testing
