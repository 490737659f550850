// kiv with nats-jetstream against a nats-server with JetStream on: every record of a replay ends
// up in the stream that takes the subject, and without such a stream kiv does not start.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "kiv_run.h"
#include "nats_server.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

// A request to the JetStream API on a connection of its own; the answer's text.
std::string jsApi(const std::string& url, const std::string& subject, const std::string& body) {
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

void createStream(const std::string& url, const std::string& name, const std::string& subject,
                  int replicas = 1) {
  const std::string answer =
      jsApi(url, "$JS.API.STREAM.CREATE." + name,
            R"({"name":")" + name + R"(","subjects":[")" + subject +
                R"("],"storage":"file","num_replicas":)" + std::to_string(replicas) + "}");
  ASSERT_NE(answer.find("\"config\""), std::string::npos) << answer;
}

// The number of messages the stream holds, from its state; -1 when the answer has none.
std::int64_t streamMessages(const std::string& url, const std::string& name) {
  const std::string answer = jsApi(url, "$JS.API.STREAM.INFO." + name, "");
  const std::string key = "\"messages\":";
  const auto at = answer.find(key, answer.find("\"state\""));
  if (at == std::string::npos) return -1;
  return std::stoll(answer.substr(at + key.size()));
}

std::string requestList(int n) {
  std::string s;
  s.reserve(static_cast<std::size_t>(n) * 32);
  for (int i = 0; i < n; ++i) s += "192.0.2.1 /item?id=" + std::to_string(i) + "\n";
  return s;
}

TEST(JetStreamPublishingTest, EveryRecordOfAReplayIsInTheStream) {
  constexpr int kRecords = 20'000;
  NatsServerOptions jetstream;
  jetstream.jetstream = true;
  NatsServer server(jetstream);
  createStream(server.Url(), "REQUESTS", "js.requests");
  TempDir dir;
  const std::string list = dir.Write("list.txt", requestList(kRecords));
  const auto res = testing::Run(
      KivSpec(dir, server, "js.requests", {"--requests=" + list, "--quiet", "--nats-jetstream"}),
      120s);
  EXPECT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out.find("not acknowledged"), std::string::npos) << res.out;
  EXPECT_EQ(streamMessages(server.Url(), "REQUESTS"), kRecords) << res.out;
}

TEST(JetStreamPublishingTest, NoStreamForTheSubjectIsFatal) {
  NatsServerOptions jetstream;
  jetstream.jetstream = true;
  NatsServer server(jetstream);
  createStream(server.Url(), "OTHER", "other.subject");
  TempDir dir;
  const std::string list = dir.Write("list.txt", requestList(3));
  const auto res = testing::Run(
      KivSpec(dir, server, "js.requests", {"--requests=" + list, "--quiet", "--nats-jetstream"}),
      30s);
  EXPECT_EQ(res.status, 1) << res.out << res.err;
  EXPECT_NE((res.out + res.err).find("no JetStream stream takes the subject 'js.requests'"),
            std::string::npos)
      << res.out << res.err;
}

}  // namespace
}  // namespace kiv::testing
