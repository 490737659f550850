// kiv with nats-jetstream against a nats-server with JetStream on: every record of a replay ends
// up in the stream that takes the subject, and without such a stream kiv does not start.

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jetstream_api.h"
#include "kiv_run.h"
#include "nats_cluster.h"
#include "nats_server.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

// A number after "text " in kiv's output, or -1.
std::int64_t figureAfter(const std::string& out, const std::string& text) {
  // The first occurrence of text counts, and stoll stops at the first character after the digits,
  // so the rest of the output need not be cut off. Where no number follows text, stoll throws and
  // the test fails.
  const auto at = out.find(text);
  return at == std::string::npos ? -1 : std::stoll(out.substr(at + text.size()));
}

// Nothing disturbs the server here, so one reading of the stream after kiv has ended is enough.
// The equality catches a record stored twice as well as a lost one.
TEST(JetStreamPublishingTest, EveryRecordOfAReplayIsInTheStream) {
  constexpr int kRecords = 20'000;
  NatsServerOptions jetstream;
  jetstream.jetstream = true;
  NatsServer server(jetstream);
  CreateStream(server.Url(), "REQUESTS", "js.requests");
  TempDir dir;
  const std::string list = dir.Write("list.txt", RequestList(kRecords));
  const auto res = testing::Run(
      KivSpec(dir, server, "js.requests", {"--requests=" + list, "--quiet", "--nats-jetstream"}),
      120s);
  EXPECT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out.find("not acknowledged"), std::string::npos) << res.out;
  EXPECT_EQ(StreamMessages(server.Url(), "REQUESTS"), kRecords) << res.out;
}

// The pause of 1 ms per record stretches the replay to at least 2 s, so that a stop after a
// quarter of the records falls in the middle of it.
TEST(JetStreamPublishingTest, StopWithoutTheServerNamesWhatWasNotAcknowledged) {
  constexpr int kRecords = 2'000;
  NatsServerOptions jetstream;
  jetstream.jetstream = true;
  NatsServer server(jetstream);
  CreateStream(server.Url(), "HELD", "js.held");
  TempDir dir;
  const std::string list = dir.Write("list.txt", RequestList(kRecords));
  Subprocess kiv(KivSpec(dir, server, "js.held",
                         {"--requests=" + list, "--quiet", "--nats-jetstream", "--sleep=1ms"}));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The loop ends at 500 stored records. With some 1,500 still to come at 1 ms or more each, a
  // poll every 5 ms leaves plenty unsent when the server stops.
  while (StreamMessages(server.Url(), "HELD") < kRecords / 4) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << kiv.Stdout();
    std::this_thread::sleep_for(5ms);
  }
  server.Stop();
  // The replay ends with the server away; the stop waits its 10 s for acknowledgements.
  const auto status = kiv.Wait(60s);
  ASSERT_TRUE(status.has_value()) << kiv.Stdout();
  const std::string out = kiv.Stdout();
  // Searches backwards from the message for the end of the line before it. If the message is on
  // the very first line, at is npos and at + 1 wraps to 0, which is the start of the output. If
  // the message is missing, the next check ends the test before at is used.
  const auto at = out.rfind('\n', out.find(" records were not acknowledged by JetStream"));
  ASSERT_NE(out.find(" records were not acknowledged by JetStream"), std::string::npos) << out;
  // The number before the text: every record is in the stream or among those named.
  const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
  const auto end = line.find(" records were not acknowledged");
  // Steps back over the digits that stand right before the text: for "1500 records were not
  // acknowledged" begin moves four places and the substring is "1500".
  auto begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(line[begin - 1]))) --begin;
  const std::int64_t notAcknowledged = std::stoll(line.substr(begin, end - begin));
  server.Start();
  std::int64_t stored = -1;
  const auto back = std::chrono::steady_clock::now() + 20s;
  // A negative count means that the stream cannot be read yet, so it is asked again until the
  // restarted server answers.
  while ((stored = StreamMessages(server.Url(), "HELD")) < 0 &&
         std::chrono::steady_clock::now() < back) {
    std::this_thread::sleep_for(100ms);
  }
  std::cout << "stop without the server: stored " << stored << ", not acknowledged "
            << notAcknowledged << "\n";
  EXPECT_GT(notAcknowledged, 0) << out;
  // The sum may exceed kRecords: a record can be stored while its acknowledgement is lost with the
  // server, and then it counts on both sides. With 600 stored, 1,410 named passes, but 1,399
  // leaves one record unaccounted for and fails.
  EXPECT_GE(stored + notAcknowledged, kRecords) << out;
}

TEST(JetStreamPublishingTest, NoStreamForTheSubjectIsFatal) {
  struct Case {
    std::string name;
    bool jetstream;  // the server has JetStream on (and a stream for another subject)
  };
  for (const Case& c : {Case{"another stream only", true}, Case{"JetStream off", false}}) {
    SCOPED_TRACE(c.name);
    NatsServerOptions options;
    options.jetstream = c.jetstream;
    NatsServer server(options);
    // This stream takes a different subject, so JetStream answers but has no place for
    // js.requests.
    if (c.jetstream) CreateStream(server.Url(), "OTHER", "other.subject");
    TempDir dir;
    const std::string list = dir.Write("list.txt", RequestList(3));
    const auto res = testing::Run(
        KivSpec(dir, server, "js.requests", {"--requests=" + list, "--quiet", "--nats-jetstream"}),
        30s);
    EXPECT_EQ(res.status, 1) << res.out << res.err;
    // Both outputs are joined, so the message is found whichever of them it was written to.
    EXPECT_NE((res.out + res.err).find("no JetStream stream takes the subject 'js.requests'"),
              std::string::npos)
        << res.out << res.err;
  }
}

// The stream has three replicas, so the two nodes left after the kill are still a majority and can
// go on storing. The test asks the third node throughout, since that one stays up.
TEST(JetStreamPublishingTest, KillingTheConnectedNodeOfAClusterLosesNothing) {
  constexpr int kRecords = 50'000;
  NatsCluster cluster(/*jetstream=*/true);
  // The stream can be made once the cluster has chosen its JetStream leader.
  const std::string create =
      R"({"name":"FAILOVER","subjects":["js.failover"],"storage":"file","num_replicas":3})";
  std::string answer;
  const auto formed = std::chrono::steady_clock::now() + 60s;
  // An answer without "config" is taken as a refusal, and the request is repeated until the stream
  // is made or the minute is over.
  while ((answer = JsApi(cluster.Url(2), "$JS.API.STREAM.CREATE.FAILOVER", create))
             .find("\"config\"") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), formed) << answer << "\n" << cluster.Logs();
    std::this_thread::sleep_for(250ms);
  }

  TempDir dir;
  const std::string list = dir.Write("list.txt", RequestList(kRecords));
  dir.Write("dro-kiv.json", "{\"nats-url\": \"" + cluster.Urls() +
                                "\", \"nats-ca\": \"\", \"nats-queue\": \"js.failover\"}\n");
  ProcessSpec proc;
  // kiv takes the servers in the order given, so it is connected to the first node.
  proc.argv = {KivBinary(), "--requests=" + list, "--sleep=20us", "--quiet", "--nats-jetstream"};
  // The servers and the subject are not on the command line: they come from dro-kiv.json, so kiv
  // has to run in the directory that holds it.
  proc.cwd = dir.Path().string();
  Subprocess kiv(proc);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // A third is 16,666 records, which leaves about two thirds of the replay for the time after the
  // kill.
  while (StreamMessages(cluster.Url(2), "FAILOVER") < kRecords / 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << kiv.Stdout();
    std::this_thread::sleep_for(5ms);
  }
  // Read for the printed summary; no check depends on it.
  const std::int64_t atKill = StreamMessages(cluster.Url(2), "FAILOVER");
  cluster.Kill(0);

  const auto status = kiv.Wait(120s);
  ASSERT_TRUE(status.has_value()) << kiv.Stdout();
  EXPECT_EQ(*status, 0) << kiv.Stdout();
  const std::string out = kiv.Stdout();
  const std::int64_t acknowledged = figureAfter(out, "JetStream acknowledged ");
  const std::int64_t duplicates = figureAfter(out, "records, ");
  std::int64_t stored = -1;
  const auto settled = std::chrono::steady_clock::now() + 20s;
  // Leaves early on the exact count. Too few or too many records both use up the 20 s and then
  // fail the equality below.
  while ((stored = StreamMessages(cluster.Url(2), "FAILOVER")) != kRecords &&
         std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(100ms);
  }
  std::cout << "jetstream failover: sent " << kRecords << ", stored at the kill " << atKill
            << ", acknowledged " << acknowledged << ", in the stream " << stored
            << ", duplicates dropped by the stream " << duplicates << "\n";
  EXPECT_EQ(out.find("not acknowledged"), std::string::npos) << out;
  EXPECT_EQ(stored, kRecords) << out;
  // A missing summary line gives -1 and fails here too.
  EXPECT_GE(acknowledged, kRecords) << out;
}

}  // namespace
}  // namespace kiv::testing
