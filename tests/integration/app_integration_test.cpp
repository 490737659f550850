// The whole program against real nats-servers: connection settings, the request-list replay
// end to end, failures at start, publish errors, losing and getting back the server, the rate line,
// and stopping on a signal.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "kiv_run.h"
#include "nats_server.h"
#include "subscriber.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

std::string requestList(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
         " /item?id=" + std::to_string(i) + "\n";
  }
  return s;
}

// The search resumes one character after the previous hit, so overlapping matches count too: "aa"
// occurs twice in "aaa".
int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(AppIntegrationTest, ReplayOverPlainTlsAndAuthenticatedConnections) {
  struct Case {
    const char* name;
    NatsServerOptions server;
  } cases[] = {
      {"plain", {}},
      {"tls with a CA made here", {.tls = true, .user = "", .password = ""}},
      {"user and password", {.user = "kiv", .password = "s3cret pass"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NatsServer server(c.server);
    // Subscribed before kiv runs, because core NATS hands a message only to subscriptions that
    // exist when it is published.
    Subscriber sub(server.Url(), "reqs", {server.CaFile(), c.server.user, c.server.password});
    TempDir dir;
    // Three lines that must give two records: the blank line is skipped, the quotes keep the space
    // inside the second Url, and the "\r\n" ending must not become part of it.
    const std::string list =
        dir.Write("list.txt", "203.0.113.7 /a?b=1\n\n2001:db8::1 \"/x y\"\r\n");
    const auto result =
        testing::Run(KivSpec(dir, server, "reqs", {"--requests=" + list}, {}, c.server));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    ASSERT_EQ(sub.WaitFor(2, 10s), 2u);
    const auto records = sub.Records();
    // The single address on a list line ends up in four fields: IpSrc, IpDst, Origin and Source.
    EXPECT_EQ(records[0].IpSrc, "203.0.113.7");
    EXPECT_EQ(records[0].IpDst, "203.0.113.7");
    EXPECT_EQ(records[0].Origin, "203.0.113.7");
    EXPECT_EQ(records[0].Source, "203.0.113.7");
    EXPECT_EQ(records[0].Url, "/a?b=1");
    EXPECT_EQ(records[0].UserAgent, "dro-kiv/1.0");
    EXPECT_EQ(records[0].Protocol, "http");
    // The bound fits a current time in nanoseconds since 1970, about 1.7e18. The same time in
    // microseconds, about 1.7e15, would fail.
    EXPECT_GT(records[0].CreatedAt, 1'500'000'000'000'000'000);
    EXPECT_EQ(records[1].Url, "/x y");
    EXPECT_EQ(records[1].Source, "2001:db8::1");
    // The password never shows in the configuration print-out.
    if (!c.server.password.empty()) {
      // Guarded by the check for an empty password, since find("") returns 0 rather than npos and
      // would fail the cases without one.
      EXPECT_EQ(result.out.find(c.server.password), std::string::npos);
    }
  }
}

TEST(AppIntegrationTest, HundredThousandRecordsAllArriveBeforeExit) {
  NatsServer server;
  Subscriber sub(server.Url(), "bulk");
  TempDir dir;
  const std::string list = dir.Write("list.txt", requestList(100'000));
  const auto result =
      testing::Run(KivSpec(dir, server, "bulk", {"--requests=" + list, "--quiet"}), 120s);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // kiv flushed before exiting, so the server has every record; the subscriber gets them all.
  ASSERT_EQ(sub.WaitFor(100'000, 30s), 100'000u);
  const auto records = sub.Records();
  EXPECT_EQ(records.front().Url, "/item?id=0");
  EXPECT_EQ(records.back().Url, "/item?id=99999");
}

TEST(AppIntegrationTest, StartFailuresAreFatal) {
  // Both servers are declared ahead of the table and shared by its cases, which hold references to
  // them.
  NatsServer tlsServer({.tls = true, .user = "", .password = ""});
  NatsServer authServer({.user = "kiv", .password = "right"});
  TempDir other;
  // A second, separate set of certificates: its CA did not sign tlsServer's certificate, so
  // verification against it has to fail.
  const Certs strangers = MakeCerts(other.Path().string());
  const std::string nowhere = "nats://127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const NatsServer& server;
    // The credentials kiv uses, kept apart from the server's own options so that they can differ:
    // authServer expects "right" while the last case sends "wrong".
    NatsServerOptions auth;
    // Matched as a part of the output. Two cases stop at "failed: " and so leave the wording of
    // the TLS error open.
    std::string want;
  } cases[] = {
      {"nothing listening",
       {"--nats-url=" + nowhere},
       tlsServer,
       {},
       "Connecting to NATS (" + nowhere + ") failed: nats: no servers available for connection"},
      {"CA file missing",
       {"--nats-ca=/nonexistent/ca.pem"},
       tlsServer,
       {},
       "nats: error loading or parsing rootCA file: open /nonexistent/ca.pem: no such file or "
       "directory"},
      {"server certificate from another CA",
       {"--nats-ca=" + strangers.caFile},
       tlsServer,
       {},
       "Connecting to NATS (" + tlsServer.Url() + ") failed: "},
      {"TLS wanted, server plain",
       {"--nats-ca=" + strangers.caFile},
       authServer,
       {.user = "kiv", .password = "right"},
       "Connecting to NATS (" + authServer.Url() + ") failed: "},
      {"wrong password",
       {},
       authServer,
       {.user = "kiv", .password = "wrong"},
       "Connecting to NATS (" + authServer.Url() + ") failed: nats: authorization violation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string list = dir.Write("list.txt", "1.2.3.4 /\n");
    std::vector<std::string> args = {"--requests=" + list};
    // The case's own arguments come after the list. In the first case --nats-url has to win over
    // the address of the server beside it, as the expected message names nowhere.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = testing::Run(KivSpec(dir, c.server, "x", args, {}, c.auth));
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("level=fatal"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(c.want), std::string::npos) << result.out;
  }
}

TEST(AppIntegrationTest, EmptySubjectFailsEveryPublishAndWarnsOnce) {
  NatsServer server;
  TempDir dir;
  const std::string list = dir.Write("list.txt", "1.1.1.1 /a\n2.2.2.2 /b\n3.3.3.3 /c\n");
  const auto result =
      testing::Run(KivSpec(dir, server, "", {"--requests=" + list, "--nats-queue="}));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // One error for each of the three records but a single warning for the whole run. The level is
  // part of the searched text because the message itself is the same in both. A failed publish
  // does not change the exit status, which is 0 above.
  EXPECT_EQ(countOf(result.out, "level=error msg=\"nats: invalid subject\""), 3) << result.out;
  EXPECT_EQ(countOf(result.out, "level=warning msg=\"nats: invalid subject\""), 1) << result.out;
}

TEST(AppIntegrationTest, NoSourceSelectedIsFatal) {
  NatsServer server;
  TempDir dir;
  // Live capture is switched off and no request list is given, which leaves kiv without any input.
  const auto result = testing::Run(KivSpec(dir, server, "x", {"--live=false"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("level=fatal msg=\"No source selected: set one of --requests"),
            std::string::npos)
      << result.out;
}

TEST(AppIntegrationTest, RateLineEverySecondUnlessQuiet) {
  NatsServer server;
  TempDir dir;
  // 25 records have 24 pauses of 100 ms between them, which is where the 2.4 s below come from,
  // and with them the minimum of two rate lines.
  const std::string list = dir.Write("list.txt", requestList(25));
  const auto loud =
      testing::Run(KivSpec(dir, server, "r", {"--requests=" + list, "--sleep=100ms"}));
  ASSERT_EQ(loud.status, 0) << loud.out;
  // The pacing makes the run last at least 2.4 s, however loaded the machine; how many records
  // fall into each second is up to the scheduler, but each is counted in one line at most.
  EXPECT_GE(countOf(loud.out, " requests per second\""), 2) << loud.out;
  const std::regex rateLine("msg=\"(\\d+) requests per second\"");
  int counted = 0;
  for (auto it = std::sregex_iterator(loud.out.begin(), loud.out.end(), rateLine);
       it != std::sregex_iterator(); ++it) {
    // Adds up the numbers captured from the rate lines. The sum may stay below 25, since records
    // of an unfinished last second need not appear in a line, but above 25 some record was counted
    // twice.
    counted += std::stoi((*it)[1].str());
  }
  EXPECT_GT(counted, 0) << loud.out;
  EXPECT_LE(counted, 25) << loud.out;

  const auto quiet =
      testing::Run(KivSpec(dir, server, "r", {"--requests=" + list, "--sleep=100ms", "--quiet"}));
  ASSERT_EQ(quiet.status, 0) << quiet.out;
  EXPECT_EQ(countOf(quiet.out, "requests per second"), 0) << quiet.out;
  EXPECT_EQ(quiet.out.find("NatsURL"), std::string::npos) << "no configuration print-out";
}

TEST(AppIntegrationTest, ServerAwayAndBackWhileReconnectingPeriodically) {
  NatsServer server;
  TempDir dir;
  // 2000 records at 10 ms apart keep kiv publishing for about 20 s, so that the outage falls
  // inside the replay.
  const std::string list = dir.Write("list.txt", requestList(2000));
  // The periodic reconnection cannot connect anew while the server is away: the connection in
  // use stays, and whichever comes first, the client's own reconnection or the next period's new
  // connection, brings the records back.
  Subprocess kiv(KivSpec(dir, server, "w",
                         {"--requests=" + list, "--sleep=10ms", "--reconnect-to-nats-after=1s"}));
  {
    // Shows that records flow before the outage. The inner scope ends this subscription before the
    // server is stopped.
    Subscriber before(server.Url(), "w");
    ASSERT_GE(before.WaitFor(20, 10s), 20u);
  }
  // The order matters: the server stays down until kiv has reported the loss and then tried a
  // periodic reconnection, so that attempt is certain to have met an absent server.
  server.Stop();
  ASSERT_TRUE(kiv.WaitForOutput("NATS connection to " + server.Url() + " lost: ", 15s))
      << kiv.Stdout();
  ASSERT_TRUE(kiv.WaitForOutput("Reconnecting to NATS at " + server.Url(), 15s)) << kiv.Stdout();
  server.Start();
  // A new subscriber counts from zero, so its 20 records can only have been published after the
  // server came back.
  Subscriber after(server.Url(), "w");
  EXPECT_GE(after.WaitFor(20, 15s), 20u) << kiv.Stdout();
  kiv.Signal(SIGTERM);
  EXPECT_EQ(kiv.Wait(30s), 0) << kiv.Stdout();
}

TEST(AppIntegrationTest, SigtermStopsCleanlyAndPublishesWhatWasQueued) {
  NatsServer server;
  Subscriber sub(server.Url(), "s");
  TempDir dir;
  const std::string list = dir.Write("list.txt", requestList(100'000));
  // At 1 ms per record the whole list would take about 100 s, so a signal sent after the first 50
  // arrivals lands well inside the replay.
  Subprocess kiv(KivSpec(dir, server, "s", {"--requests=" + list, "--sleep=1ms"}));
  ASSERT_GE(sub.WaitFor(50, 10s), 50u);
  kiv.Signal(SIGTERM);
  ASSERT_EQ(kiv.Wait(30s), 0) << kiv.Stdout();
  EXPECT_NE(kiv.Stdout().find("Received SIGTERM"), std::string::npos) << kiv.Stdout();
  // The full count is not expected to be reached; asking for it makes the call wait out the 2 s,
  // which gives records still on their way time to arrive.
  const std::size_t received = sub.WaitFor(100'000, 2s);
  EXPECT_LT(received, 100'000u);
  // The records arrive in order and without a gap up to the last one published.
  const auto records = sub.Records();
  // Position and id must match from 0 on, so a lost, repeated or reordered record fails at the
  // first index where it shows.
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].Url, "/item?id=" + std::to_string(i));
  }
}

TEST(AppIntegrationTest, VersionLine) {
  NatsServer server;
  TempDir dir;
  const auto result = testing::Run(KivSpec(dir, server, "x", {"--version", "--quiet"}));
  EXPECT_EQ(result.status, 0);
  // regex_match must cover the entire output, so the version line has to be the only thing
  // printed, down to its final newline.
  EXPECT_TRUE(std::regex_match(
      result.out, std::regex(R"(kiv 0\.2\.8, built on \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}\n)")))
      << result.out;
}

}  // namespace
}  // namespace kiv::testing
