// Core NATS with state-dir against a real nats-server that is stopped and started while a
// replay runs: once the client's reconnect buffer is full, the publisher waits for the server,
// and the replay with it, and every record arrives. Without state-dir the records that find the
// buffer full are lost, as they always were.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "jetstream_api.h"
#include "kiv_run.h"
#include "nats_server.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOutageFormat = R"x($remote_addr [$time_local] "$request" $status)x";

// An nginx log of `before` lines and, five logged seconds later, `after` lines of about a
// kilobyte each: the replay sends the first ones, waits, and then sends the rest at once, which
// fills the client's reconnect buffer of 8 MiB while the server is away. The server is stopped
// in the pause, with nothing on the way to it.
std::string outageLog(int before, int after) {
  std::string s;
  for (int i = 0; i < before + after; ++i) {
    s += "192.0.2.1 [05/Nov/2019:11:40:";
    s += i < before ? "08" : "13";
    s += " +0100] \"GET /outage?id=" + std::to_string(i) + "&pad=" + std::string(1000, 'p') +
         " HTTP/1.1\" 200\n";
  }
  return s;
}

// Probes (each a request to a server) every 50 ms until cond holds or the timeout passed.
bool probeUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The records waiting in kiv's request queue, from its metrics page; -1 when unknown.
long queuedRecords(int port) {
  httplib::Client client("127.0.0.1", port);
  const auto res = client.Get("/metrics");
  if (!res || res->status != 200) return -1;
  const std::string gauge = "\nkiv_queue_records ";
  const auto at = res->body.find(gauge);
  return at == std::string::npos ? -1 : std::stol(res->body.substr(at + gauge.size()));
}

TEST(NatsOutageWaitTest, WithStateDirTheReplayWaitsForTheServer) {
  constexpr int kBefore = 1'000;
  constexpr int kRecords = kBefore + 20'000;
  struct Case {
    std::string name;
    bool stateDir;
  };
  for (const Case& c : {Case{"state-dir", true}, Case{"no state-dir", false}}) {
    SCOPED_TRACE(c.name);
    // The stream keeps what reaches the server on the subject across its stops and starts.
    NatsServerOptions options;
    options.jetstream = true;
    NatsServer server(options);
    CreateStream(server.Url(), "OUTAGE", "outage");
    TempDir dir;
    const std::string log = dir.Write("access.log", outageLog(kBefore, kRecords - kBefore));
    const int port = FreePort();
    std::vector<std::string> args = {"--nginx-replay=" + log,
                                     "--nginx-format=" + std::string(kOutageFormat), "--quiet",
                                     "--metrics-listen=127.0.0.1:" + std::to_string(port)};
    if (c.stateDir) args.push_back("--state-dir=" + dir.Path().string());
    Subprocess kiv(KivSpec(dir, server, "outage", args));
    ASSERT_TRUE(probeUntil([&] { return StreamMessages(server.Url(), "OUTAGE") == kBefore; }, 30s))
        << kiv.Stdout();

    server.Stop();
    if (c.stateDir) {
      // The buffer fills, the publisher waits, and the request queue fills behind it.
      EXPECT_TRUE(probeUntil([&] { return queuedRecords(port) >= 400; }, 30s)) << kiv.Stdout();
    } else {
      EXPECT_TRUE(probeUntil(
          [&] { return kiv.Stdout().find("lost while reconnecting") != std::string::npos; }, 30s))
          << kiv.Stdout();
    }
    server.Start();
    const auto status = kiv.Wait(120s);
    ASSERT_TRUE(status.has_value()) << kiv.Stdout();
    EXPECT_EQ(*status, 0) << kiv.Stdout();

    // What was lost never comes: without state-dir the count is read once.
    std::int64_t stored = -1;
    probeUntil([&] { return (stored = StreamMessages(server.Url(), "OUTAGE")) == kRecords; },
               c.stateDir ? 20s : 0s);
    const std::string out = kiv.Stdout();
    std::cout << c.name << ": " << stored << " of " << kRecords << " in the stream\n";
    if (c.stateDir) {
      EXPECT_EQ(stored, kRecords) << out;
      EXPECT_EQ(CountOf(out, "lost while reconnecting"), 0) << out;
      EXPECT_EQ(CountOf(out, "is not available"), 0) << out;
    } else {
      EXPECT_LT(stored, kRecords) << out;
      EXPECT_GT(CountOf(out, "lost while reconnecting"), 0) << out;
    }
  }
}

}  // namespace
}  // namespace kiv::testing
