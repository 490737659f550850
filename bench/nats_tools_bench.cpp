// Helpers for the end-to-end benchmarks (bench/*.sh), one program with two modes:
//   nats_tools_bench count URL SUBJECT N        waits for N messages, prints "received N in S s"
//   nats_tools_bench publish URL SUBJECT LIST   the baseline: the raw NATS C client publishing
//                                               the records of a request list, encoded as kiv
//                                               encodes them, prints "start T" (T: wall-clock
//                                               seconds since the epoch when the first record
//                                               is published, after loading and encoding),
//                                               "cpu C" (CPU seconds of the publishing, all the
//                                               client's threads) and "published N in S s"
// Both connect without TLS to a local nats-server.

#include <nats/nats.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "data/request.h"

namespace {

using Clock = std::chrono::steady_clock;

natsConnection* connect(const char* url) {
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url);
  natsOptions_SetReconnectBufSize(opts, 8 * 1024 * 1024);
  natsConnection* conn = nullptr;
  if (natsConnection_Connect(&conn, opts) != NATS_OK) {
    std::fprintf(stderr, "cannot connect to %s\n", url);
    std::exit(1);
  }
  natsOptions_Destroy(opts);
  return conn;
}

// CPU time of the whole process (every thread of the client included), in seconds.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int count(const char* url, const char* subject, long n) {
  natsConnection* conn = connect(url);
  natsSubscription* sub = nullptr;
  natsConnection_SubscribeSync(&sub, conn, subject);
  natsSubscription_SetPendingLimits(sub, -1, -1);
  natsConnection_Flush(conn);
  std::printf("ready\n");
  std::fflush(stdout);
  long got = 0;
  Clock::time_point first;
  while (got < n) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, sub, 60000) != NATS_OK) break;
    if (got == 0) first = Clock::now();
    ++got;
    natsMsg_Destroy(msg);
  }
  const double s = std::chrono::duration<double>(Clock::now() - first).count();
  std::printf("received %ld in %.3f s\n", got, s);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(conn);
  return got == n ? 0 : 1;
}

int publish(const char* url, const char* subject, const char* listPath) {
  // The same records FileReplay makes, encoded once up front: the baseline measures the
  // client alone.
  std::ifstream in(listPath);
  std::vector<std::vector<std::uint8_t>> payloads;
  std::string line;
  while (std::getline(in, line)) {
    const auto sp = line.find(' ');
    kiv::data::Request r;
    r.IpSrc = r.IpDst = r.Origin = r.Source = line.substr(0, sp);
    r.Url = line.substr(sp + 1);
    r.UserAgent = "dro-kiv/1.0";
    r.Host = "unknown.invalid";
    r.Protocol = "http";
    r.CreatedAt = 1'700'000'000'000'000'000;
    payloads.push_back(*r.Marshal());
  }
  natsConnection* conn = connect(url);
  const auto start = Clock::now();
  const double cpu0 = cpuSeconds();
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  std::printf("start %.6f\n", std::chrono::duration<double>(wall).count());
  std::fflush(stdout);
  for (const auto& p : payloads) {
    natsConnection_Publish(conn, subject, p.data(), static_cast<int>(p.size()));
  }
  natsConnection_FlushTimeout(conn, 60000);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("cpu %.6f\n", cpuSeconds() - cpu0);
  std::printf("published %zu in %.3f s\n", payloads.size(), s);
  natsConnection_Destroy(conn);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "count")
    return count(argv[2], argv[3], std::atol(argv[4]));
  if (argc == 5 && std::string(argv[1]) == "publish") return publish(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: %s count URL SUBJECT N | publish URL SUBJECT LIST\n", argv[0]);
  return 2;
}
