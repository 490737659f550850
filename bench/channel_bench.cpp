// Handing Request records from one thread to another through base::Channel: capacity 512 and 0
// (a hand-over, like ErrorChan/InfoChan).
// The producer copies a prepared record into each send, as a source builds a new one; the
// consumer takes and drops it. Baseline in the same run: the copy and drop alone, on one
// thread (BM_CopyAndDrop), so the channel's share is the difference.

#include <benchmark/benchmark.h>

#include <thread>

#include "base/channel.h"
#include "data/request.h"

namespace {

using kiv::data::Request;

// A record as the request-list replay makes it.
Request replayedRecord() {
  Request r;
  r.IpSrc = r.IpDst = r.Origin = r.Source = "2001:db8:85a3::8a2e:370:7334";
  r.Url = "/catalog/product/view/id/4711?utm_source=newsletter&utm_medium=email";
  r.UserAgent = "dro-kiv/1.0";
  r.Host = "unknown.invalid";
  r.Protocol = "http";
  r.CreatedAt = 1718000000123456789;
  return r;
}

void BM_Handoff(benchmark::State& state) {
  kiv::base::Channel<Request> channel(static_cast<std::size_t>(state.range(0)));
  std::jthread consumer([&] {
    while (auto r = channel.Receive()) benchmark::DoNotOptimize(r->Url.data());
  });
  const Request record = replayedRecord();
  for (auto _ : state) channel.Send(record);
  channel.Close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handoff)->ArgName("capacity")->Arg(512)->Arg(0)->UseRealTime();

void BM_CopyAndDrop(benchmark::State& state) {
  const Request record = replayedRecord();
  for (auto _ : state) {
    Request copy = record;
    benchmark::DoNotOptimize(copy.Url.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyAndDrop);

}  // namespace

BENCHMARK_MAIN();
