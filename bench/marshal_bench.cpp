// Encoding and decoding one Request, the publisher's and the consumers' per-record work.
// Baselines in the same run: copying the record (what handing it over by value costs) and
// copying its encoded bytes (the least any encoder must do).
//   BM_Marshal      Marshal(): size, a new buffer, encoding
//   BM_MarshalTo    MarshalTo() into a buffer kept across records
//   BM_MarshalToListRecord  the same for a request list's record (short texts)
//   BM_Unmarshal    Unmarshal() into a record kept across messages (after Reset)
// Compare BM_MarshalTo with BM_CopyEncoded, BM_Marshal with BM_CopyRecord.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "data/request.h"

namespace {

using kiv::data::Request;

// A browser request as live capture sees it, about 600 bytes encoded.
Request browserRequest() {
  Request r;
  r.Url = "/shop/catalog/search?q=running+shoes&size=44&color=blue&page=2";
  r.IpSrc = "203.0.113.57";
  r.IpDst = "198.51.100.10";
  r.PortSrc = 52814;
  r.PortDst = 443;
  r.TcpSeq = 3141592653u;
  r.CreatedAt = 1718000000123456789;
  r.XForwardedFor = "198.51.100.23, 10.10.0.4";
  r.Method = "GET";
  r.Origin = "https://shop.example.com";
  r.Referer = "https://shop.example.com/shop/catalog?q=running+shoes";
  r.UserAgent =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/125.0.0.0 Safari/537.36";
  r.Source = "198.51.100.23";
  r.Host = "shop.example.com";
  r.Protocol = "HTTP/1.1";
  r.Connection = "keep-alive";
  r.AcceptEncoding = "gzip, deflate, br, zstd";
  r.AcceptLanguage = "de-CH,de;q=0.9,en-US;q=0.8,en;q=0.7";
  r.Accept = "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8";
  r.Cookie = "session=7f3c2a9e41b84d6f9c0e5a1b2c3d4e5f; cart=3; consent=analytics:0,ads:0";
  return r;
}

void BM_Size(benchmark::State& state) {
  const Request r = browserRequest();
  for (auto _ : state) benchmark::DoNotOptimize(r.Size());
}
BENCHMARK(BM_Size);

void BM_Marshal(benchmark::State& state) {
  const Request r = browserRequest();
  for (auto _ : state) {
    auto bytes = r.Marshal();
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.Size()));
}
BENCHMARK(BM_Marshal);

void marshalTo(benchmark::State& state, const Request& r) {
  std::vector<std::uint8_t> buf(r.MarshalBound());
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.MarshalTo(buf.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.Size()));
}

void BM_MarshalTo(benchmark::State& state) { marshalTo(state, browserRequest()); }
BENCHMARK(BM_MarshalTo);

// A request list's record: eight short texts and the time, about 110 bytes encoded.
void BM_MarshalToListRecord(benchmark::State& state) {
  Request r;
  r.IpSrc = r.IpDst = r.Origin = r.Source = "10.1.134.160";
  r.Url = "/catalog/item?id=100000&ref=bench&page=0";
  r.UserAgent = "dro-kiv/1.0";
  r.Host = "unknown.invalid";
  r.Protocol = "http";
  r.CreatedAt = 1718000000123456789;
  marshalTo(state, r);
}
BENCHMARK(BM_MarshalToListRecord);

void BM_Unmarshal(benchmark::State& state) {
  const auto bytes = *browserRequest().Marshal();
  Request r;
  for (auto _ : state) {
    r.Reset();
    auto st = r.Unmarshal(std::span<const std::uint8_t>(bytes));
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Unmarshal);

// Baselines.

void BM_CopyRecord(benchmark::State& state) {
  const Request r = browserRequest();
  for (auto _ : state) {
    Request copy = r;
    benchmark::DoNotOptimize(copy.Url.data());
  }
}
BENCHMARK(BM_CopyRecord);

void BM_CopyEncoded(benchmark::State& state) {
  const auto bytes = *browserRequest().Marshal();
  std::vector<std::uint8_t> buf(bytes.size());
  for (auto _ : state) {
    std::memcpy(buf.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CopyEncoded);

}  // namespace

BENCHMARK_MAIN();
