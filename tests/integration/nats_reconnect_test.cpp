// The periodic reconnection (reconnect-to-nats-after) against a real nats-server: kiv connects
// anew every 200 ms in the middle of a replay, and not one record is lost or refused.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "kiv_run.h"
#include "nats_server.h"
#include "subprocess.h"
#include "subscriber.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

TEST(NatsReconnectTest, PeriodicReconnectionLosesNothing) {
  constexpr std::size_t kRecords = 100'000;
  NatsServer server;
  Subscriber sub(server.Url(), "periodic");
  TempDir dir;
  const std::string list = dir.Write("list.txt", RequestList(kRecords));
  // A short pause per record stretches the replay over some seconds: many periods.
  const auto res = testing::Run(
      KivSpec(dir, server, "periodic",
              {"--requests=" + list, "--quiet", "--sleep=2us", "--reconnect-to-nats-after=200ms"}),
      180s);
  EXPECT_EQ(res.status, 0) << res.out << res.err;
  const std::size_t received = sub.WaitFor(kRecords, 30s);
  const int switches = CountOf(res.out, "Reconnecting to NATS at " + server.Url());
  std::cout << "periodic reconnection: " << received << " of " << kRecords << " received, "
            << switches << " reconnections\n";
  EXPECT_EQ(received, kRecords);
  EXPECT_GE(switches, 3) << res.out;
  // Nothing refused, nothing failed, and the connections closed on purpose are not told as lost.
  EXPECT_EQ(CountOf(res.out, "is not available"), 0) << res.out;
  EXPECT_EQ(CountOf(res.out, "level=error"), 0) << res.out;
  EXPECT_EQ(CountOf(res.out, " lost: "), 0) << res.out;
}

}  // namespace
}  // namespace kiv::testing
