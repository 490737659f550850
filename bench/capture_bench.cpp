// The capture source's stages on one typical request (Ethernet, IPv4, TCP with timestamps, a
// 520-byte request head): decoding the frame (in place; the reader copies it first), reading the
// head into a record, and the whole per-packet step. Then a capture file of 3 packets per request
// (request, acknowledgement, response) replayed through NewLiveCapture/Process with the filter "tcp
// dst port 80" into a consumer that drops the records. Baseline in the same run: libpcap reading
// the same file with the same filter and nothing else (BM_PcapReadBaseline), the rate tcpdump gets.

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ip/ip.h"
#include "processor/capture/live_capture.h"
#include "processor/capture/packet_decoder.h"
#include "processor/capture/process_http.h"
#include "processor/capture/process_packet.h"

namespace {

using kiv::processor::Packet;

const std::string kHead =
    "GET /shop/item?id=4711&ref=mail HTTP/1.1\r\n"
    "Host: www.shop.example\r\n"
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
    "Gecko) Chrome/124.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: de-CH,de;q=0.9,en;q=0.8\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Referer: https://shop.example/search\r\n"
    "X-Forwarded-For: 203.0.113.7, 10.0.0.3\r\n"
    "Cookie: s=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\r\n"
    "\r\n";

// Appends the low 16 bits of v, high byte first as network headers need it: 0x4006 becomes 40 06.
// Higher bits are dropped by the cast.
void put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

// Builds one whole frame front to back: 14 bytes of Ethernet, 20 of IPv4, 32 of TCP, then the
// payload. Addresses are numbers with the first octet on top, so 0xCB007107 is 203.0.113.7. A line
// moved or dropped shifts every field after it.
std::vector<std::uint8_t> frame(std::uint32_t client, std::uint32_t server, unsigned sport,
                                unsigned dport, std::uint32_t seq, const std::string& payload) {
  std::vector<std::uint8_t> f = {2, 0, 0, 0, 0, 0x80, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
  put16(f, 0x4500);
  // IPv4 total length, without the Ethernet header: an empty payload gives 52. The field has 16
  // bits, so a payload over 65,483 bytes would wrap.
  put16(f, static_cast<unsigned>(20 + 32 + payload.size()));
  put32(f, 0x00004000);
  put16(f, 0x4006);
  put16(f, 0);
  put32(f, client);
  put32(f, server);
  put16(f, sport);
  put16(f, dport);
  put32(f, seq);
  put32(f, 1);
  // Data offset 8, meaning 8 * 4 = 32 header bytes, with PSH and ACK set. It has to agree with the
  // 32 in the total length above and the 12 option bytes below.
  put16(f, 0x8018);
  put16(f, 65535);
  put32(f, 0);
  // Two NOPs pad the 10-byte timestamp option (kind 8) to 12 bytes; its two values follow.
  put32(f, 0x0101080a);
  put32(f, seq);
  put32(f, 1);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The typical request, decoded; its bytes live as long as the program.
const Packet& decodedRequest() {
  static const std::vector<std::uint8_t> bytes =
      frame(0xCB007107, 0xC0000250, 51234, 80, 12345, kHead);
  // Decoded once, on the first call; the callers ask before their loops, so decoding stays out of
  // their times.
  static const Packet packet = [] {
    Packet p;
    p.Data = bytes;
    kiv::processor::DecodePacket(DLT_EN10MB, p);
    return p;
  }();
  return packet;
}

void BM_DecodePacket(benchmark::State& state) {
  const auto bytes = frame(0xCB007107, 0xC0000250, 51234, 80, 12345, kHead);
  for (auto _ : state) {
    Packet p;
    p.Data = bytes;
    kiv::processor::DecodePacket(DLT_EN10MB, p);
    benchmark::DoNotOptimize(p.PayloadSize);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodePacket);

void BM_ProcessHTTP(benchmark::State& state) {
  const Packet& p = decodedRequest();
  for (auto _ : state) {
    kiv::data::Request r;
    r.IpSrc = "203.0.113.7";
    benchmark::DoNotOptimize(kiv::processor::processHTTP(r, p.Payload()));
    benchmark::DoNotOptimize(r.Url.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessHTTP);

void BM_ProcessPacket(benchmark::State& state) {
  const Packet& p = decodedRequest();
  kiv::config::Config config;
  config.Protocol = "http";
  config.UseXForwardedAsSource = true;
  const kiv::ip::IP ipPriv = kiv::ip::NewIP();
  kiv::processor::Channels channels;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kiv::processor::processPacket(p, channels, config, ipPriv));
    // No other thread receives here, so a record waiting in ReqChan is taken out in the same
    // iteration instead of piling up.
    benchmark::DoNotOptimize(channels.ReqChan.TryReceive());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessPacket);

// A capture file of requests (each followed by the server's acknowledgement and response).
class CaptureFile {
 public:
  explicit CaptureFile(int requests) {
    // mkstemp replaces the X's in place, so the name has to be a writable array. The descriptor is
    // closed because pcap_dump_open opens the file again by its path.
    char name[] = "/tmp/kiv-capture-bench.XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    path_ = name;
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* out = pcap_dump_open(dead, path_.c_str());
    const std::string response =
        "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: text/html\r\nContent-Length: 900\r\n"
        "\r\n" +
        std::string(400, 'x');
    for (int i = 0; i < requests; ++i) {
      const std::uint32_t client = 0xC6336400 + static_cast<std::uint32_t>(i % 250 + 1);
      // Ports run from 32768 to 60767 and fit 16 bits. Client and port repeat together after
      // 28,000 requests: i = 28000 gives host .1 and port 32768 again, as i = 0 did, but another
      // sequence number.
      const unsigned port = 32768 + static_cast<unsigned>(i % 28000);
      const auto frames = {frame(client, 0xC0000250, port, 80, i, kHead),
                           frame(0xC0000250, client, 80, port, 7, ""),
                           frame(0xC0000250, client, 80, port, 7, response)};
      for (const auto& f : frames) {
        pcap_pkthdr h{};
        // One request per millisecond, its three frames at the same time: i = 1234 gives second
        // 1717200001 and 234000 microseconds.
        h.ts.tv_sec = 1717200000 + i / 1000;
        h.ts.tv_usec = i % 1000 * 1000;
        h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
        pcap_dump(reinterpret_cast<u_char*>(out), &h, f.data());
      }
    }
    pcap_dump_close(out);
    pcap_close(dead);
  }
  ~CaptureFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

constexpr int kFileRequests = 100'000;

const CaptureFile& captureFile() {
  static const CaptureFile file(kFileRequests);
  return file;
}

void BM_PcapReadBaseline(benchmark::State& state) {
  captureFile();  // written before the clock runs
  for (auto _ : state) {
    char errbuf[PCAP_ERRBUF_SIZE];
    // Opening the file and compiling the filter are timed too, as the replay below also makes its
    // capture inside the loop.
    pcap_t* p = pcap_open_offline(captureFile().Path().c_str(), errbuf);
    bpf_program program{};
    pcap_compile(p, &program, "tcp dst port 80", 1, PCAP_NETMASK_UNKNOWN);
    pcap_setfilter(p, &program);
    pcap_freecode(&program);
    pcap_pkthdr* h;
    const u_char* data;
    // Ends at 100,000: of each three frames only the request goes to port 80, and pcap_next_ex
    // passes over the others without returning.
    long n = 0;
    while (pcap_next_ex(p, &h, &data) == 1) ++n;
    pcap_close(p);
    benchmark::DoNotOptimize(n);
  }
  // Items are the frames read, 300,000 per iteration; records/s counts the 100,000 requests, a
  // third of that.
  state.SetItemsProcessed(state.iterations() * 3 * kFileRequests);
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFileRequests, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PcapReadBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplayThroughLiveCapture(benchmark::State& state) {
  kiv::config::Config config;
  config.PcapReplay = captureFile().Path();  // written before the clock runs
  config.Filter = "tcp dst port 80";
  config.Protocol = "http";
  config.Quiet = true;
  for (auto _ : state) {
    kiv::processor::Channels channels;
    // Receives until the channel is closed and empty. Declared after channels, so it is joined
    // before they are destroyed.
    std::jthread consumer([&] {
      while (auto batch = channels.ReqChan.Receive()) benchmark::DoNotOptimize(batch->Count());
    });
    auto capture = kiv::processor::NewLiveCapture(config, channels);
    if (!capture) {
      state.SkipWithError(capture.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize((*capture)->Process(config, channels));
    // Ends the consumer's loop; its destructor then joins it within the iteration, so the time
    // covers receiving the last batch.
    channels.ReqChan.Close();
  }
  state.SetItemsProcessed(state.iterations() * 3 * kFileRequests);
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFileRequests, benchmark::Counter::kIsRate);
}
// Wall-clock time, since the consumer works in a thread of its own that the main thread's CPU time
// would leave out.
BENCHMARK(BM_ReplayThroughLiveCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
