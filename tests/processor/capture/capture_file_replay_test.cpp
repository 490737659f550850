// The capture source fed from capture files (pcap-replay): the same path as live traffic from
// the reader through the workers to the Channels, but repeatable.
#include "processor/capture/capture_file_replay.h"

#include <gtest/gtest.h>
#include <pcap/dlt.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "channels_drain.h"
#include "frames.h"
#include "record_reader.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using Drain = kiv::testing::ChannelsDrain;
using testing::EthernetTcp4;
using testing::EthernetTcp6;
using testing::PcapFileWriter;

constexpr std::int64_t kT0 = 1'700'000'000;

std::string head(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: h.example\r\nUser-Agent: order-test/1\r\n\r\n";
}

config::Config replayConfig(const std::string& file, const std::string& filter = "tcp") {
  config::Config c;
  c.PcapReplay = file;
  c.Interface = "eth0";
  c.SnapshotLen = 8192;
  c.Filter = filter;
  c.Protocol = "http";
  return c;
}

// Runs NewCaptureFileReplay and Process to the end with a Drain standing in for the application.
struct CaptureRun {
  Channels channels;
  Drain drain{channels};
  base::Status built;
  base::Status processed;

  explicit CaptureRun(const config::Config& config) {
    auto capture = NewCaptureFileReplay(config, channels);
    if (!capture) {
      built = std::unexpected(capture.error());
      drain.Finish();
      return;
    }
    processed = (*capture)->Process(config, channels);
    drain.Finish();
  }
};

std::string libpcapCompileError(const std::string& filter) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  bpf_program program{};
  std::string error;
  if (pcap_compile(dead, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    error = pcap_geterr(dead);
  } else {
    pcap_freecode(&program);
  }
  pcap_close(dead);
  return error;
}

TEST(CaptureFileReplayTest, ReplaysAMixedCapture) {
  kiv::testing::TempDir dir;
  const std::string file = dir.File("mixed.pcap");
  const std::string get =
      "GET /shop/item?id=7 HTTP/1.1\r\nHost: shop.example\r\nUser-Agent: test-agent/1.0\r\n"
      "X-Forwarded-For: 203.0.113.9\r\n\r\n";
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";
  {
    PcapFileWriter w(file, DLT_EN10MB);
    w.Write(EthernetTcp4("192.0.2.10", "198.51.100.20", 40000, 80, 1001, get), kT0, 123456);
    w.Write(EthernetTcp4("198.51.100.20", "192.0.2.10", 80, 40000, 5001, "", 0x10), kT0, 123500);
    w.Write(EthernetTcp4("198.51.100.20", "192.0.2.10", 80, 40000, 5001, response), kT0, 124000);
    w.Write(EthernetTcp4("192.0.2.10", "198.51.100.20", 40000, 80, 1100, "tiny"), kT0 + 1, 0);
    w.Write(EthernetTcp4("192.0.2.10", "198.51.100.20", 40001, 80, 1, get.substr(0, 60)), kT0 + 2,
            0);
    w.Write(EthernetTcp6(
                "2001:db8::10", "2001:db8::20", 40002, 8080, 77,
                "POST /api HTTP/1.1\r\nHost: [2001:db8::20]:8080\r\nContent-Length: 2\r\n\r\n{}"),
            kT0 + 3, 999999);
    // Not TCP at all: an ARP frame the "tcp" filter keeps out.
    w.Write(testing::Ethernet(0x0806, Bytes(28, 0)), kT0 + 4, 0);
  }
  config::Config config = replayConfig(file);
  config.UseXForwardedAsSource = true;
  CaptureRun run(config);
  ASSERT_TRUE(run.built.has_value()) << run.built.error().text;
  ASSERT_TRUE(run.processed.has_value()) << run.processed.error().text;
  // Everything was handed over before Process returned.
  auto records = run.drain.Records();
  ASSERT_EQ(records.size(), 2u);
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.TcpSeq > b.TcpSeq; });
  data::Request want;
  want.IpSrc = "192.0.2.10";
  want.IpDst = "198.51.100.20";
  want.PortSrc = 40000;
  want.PortDst = 80;
  want.TcpSeq = 1001;
  want.CreatedAt = kT0 * 1'000'000'000 + 123'456'000;
  want.Url = "/shop/item?id=7";
  want.Method = "GET";
  want.Host = want.Origin = "shop.example";
  want.Protocol = "HTTP/1.1";
  want.UserAgent = "test-agent/1.0";
  want.XForwardedFor = "203.0.113.9";
  want.Source = "203.0.113.9";
  EXPECT_EQ(records[0], want) << records[0].String();
  EXPECT_EQ(records[1].IpSrc, "2001:db8::10");
  EXPECT_EQ(records[1].IpDst, "2001:db8::20");
  EXPECT_EQ(records[1].Host, "[2001:db8::20]:8080");
  EXPECT_EQ(records[1].CreatedAt, (kT0 + 3) * 1'000'000'000 + 999'999'000);

  auto errors = run.drain.Errors();
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Failed to parse HTTP header: invalid method \"HTTP/1.1\"",
                        "Failed to parse HTTP header: unexpected EOF",
                        "application layer is too small",
                        "the packets application layer is empty",
                    }));
  EXPECT_EQ(run.drain.Infos(),
            std::vector<std::string>{"reading incoming HTTP requests on " + file + " tcp\n"});
}

// Two keep-alive connections interleaved with their responses and acknowledgements, over more
// packets than one batch holds: the workers parse batches side by side, yet every record and
// every entry leaves in the order of capture.
TEST(CaptureFileReplayTest, InterleavedConnectionsKeepTheirOrder) {
  kiv::testing::TempDir dir;
  const std::string file = dir.File("interleaved.pcap");
  // Per connection: 128 packets in all, three batches; 96 of them yield no record, fewer than
  // the entries one second may have, so every one is written.
  constexpr std::uint32_t kRequests = 16;
  const std::string response = "HTTP/1.1 204 No Content\r\nServer: t\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::string> wantUrls;
  {
    PcapFileWriter w(file, DLT_EN10MB);
    for (std::uint32_t i = 0; i < kRequests; ++i) {
      for (std::uint16_t port : {40001, 40002}) {
        const std::string url = "/c" + std::to_string(port) + "/" + std::to_string(i);
        wantUrls.push_back(url);
        w.Write(EthernetTcp4("192.0.2.1", "192.0.2.2", port, 80, 1000 + i, head(url)), kT0, i);
        w.Write(EthernetTcp4("192.0.2.2", "192.0.2.1", 80, port, 5000 + i, "", 0x10), kT0, i);
        w.Write(EthernetTcp4("192.0.2.2", "192.0.2.1", 80, port, 5000 + i, response), kT0, i);
        w.Write(EthernetTcp4("192.0.2.1", "192.0.2.2", port, 80, 1001 + i, "", 0x10), kT0, i);
      }
    }
  }
  CaptureRun run(replayConfig(file));
  ASSERT_TRUE(run.processed.has_value()) << run.processed.error().text;
  std::vector<std::string> urls;
  for (const auto& r : run.drain.Records()) urls.push_back(r.Url);
  EXPECT_EQ(urls, wantUrls);
  // Three packets of four yield no record; their entries are written in order too.
  const auto errors = run.drain.Errors();
  ASSERT_EQ(errors.size(), 3 * 2 * kRequests);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i], i % 3 == 1 ? "Failed to parse HTTP header: invalid method \"HTTP/1.1\""
                                    : "the packets application layer is empty")
        << i;
  }
  EXPECT_FALSE(run.channels.Rejects.TakeSummary(RejectLog::Clock::time_point::max()));
}

TEST(CaptureFileReplayTest, FilterAndLinkTypeApply) {
  kiv::testing::TempDir dir;
  const std::string file = dir.File("sll.pcap");
  const std::string get =
      "GET /x HTTP/1.1\r\nHost: a.example\r\nAccept: */*\r\nUser-Agent: t\r\n\r\n";
  {
    PcapFileWriter w(file, DLT_LINUX_SLL);
    for (std::uint32_t i = 0; i < 10; ++i) {
      const auto seg = testing::Tcp(40000, 80, i, get);
      w.Write(testing::LinuxSll(0x0800, testing::IPv4("192.0.2.1", "192.0.2.2", 6, seg)), kT0, i);
      const auto ack = testing::Tcp(80, 40000, i, "", 0x10);
      w.Write(testing::LinuxSll(0x0800, testing::IPv4("192.0.2.2", "192.0.2.1", 6, ack)), kT0, i);
    }
  }
  config::Config config = replayConfig(file, "tcp dst port 80");
  config.Quiet = true;
  CaptureRun run(config);
  ASSERT_TRUE(run.built.has_value()) << run.built.error().text;
  ASSERT_TRUE(run.processed.has_value());
  EXPECT_EQ(run.drain.Records().size(), 10u);
  EXPECT_TRUE(run.drain.Errors().empty()) << ::testing::PrintToString(run.drain.Errors());
  EXPECT_TRUE(run.drain.Infos().empty());
}

TEST(CaptureFileReplayTest, EveryPacketOfALargeFileIsDelivered) {
  kiv::testing::TempDir dir;
  const std::string file = dir.File("many.pcap");
  constexpr std::uint32_t kPackets = 20'000;
  {
    PcapFileWriter w(file, DLT_EN10MB);
    for (std::uint32_t i = 0; i < kPackets; ++i) {
      w.Write(EthernetTcp4("192.0.2.1", "192.0.2.2", 40000, 80, i,
                           "GET /item/" + std::to_string(i) +
                               " HTTP/1.1\r\nHost: h.example\r\nUser-Agent: t\r\n\r\n"),
              kT0, 0);
    }
  }
  config::Config config = replayConfig(file);
  config.Quiet = true;
  CaptureRun run(config);
  ASSERT_TRUE(run.processed.has_value());
  const auto records = run.drain.Records();
  ASSERT_EQ(records.size(), kPackets);
  std::set<std::uint32_t> seqs;
  for (const auto& r : records) {
    EXPECT_EQ(r.Url, "/item/" + std::to_string(r.TcpSeq));
    seqs.insert(r.TcpSeq);
  }
  EXPECT_EQ(seqs.size(), kPackets);
}

TEST(CaptureFileReplayTest, StartUpErrorsAreLibpcapTexts) {
  kiv::testing::TempDir dir;
  const std::string file = dir.File("ok.pcap");
  { PcapFileWriter w(file, DLT_EN10MB); }
  const std::string missing = dir.File("missing.pcap");
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  ASSERT_EQ(pcap_open_offline(missing.c_str(), errbuf), nullptr);
  const std::string garbage = dir.Write("garbage.pcap", std::string(100, 'x'));
  char garbageErr[PCAP_ERRBUF_SIZE] = {};
  ASSERT_EQ(pcap_open_offline(garbage.c_str(), garbageErr), nullptr);

  const struct {
    std::string name;
    config::Config config;
    std::string error;
  } cases[] = {
      {"filter that does not compile", replayConfig(file, "tcp port eighty"),
       libpcapCompileError("tcp port eighty")},
      {"missing file", replayConfig(missing), errbuf},
      {"not a capture file", replayConfig(garbage), garbageErr},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.error.empty()) << c.name;
    config::Config quiet = c.config;
    quiet.Quiet = true;
    CaptureRun run(quiet);
    ASSERT_FALSE(run.built.has_value()) << c.name;
    EXPECT_EQ(run.built.error().text, c.error) << c.name;
  }
}

// An AJP13 forward request (web server to container): GET /index.jsp from 203.0.113.5, with a
// coded User-Agent and a named X-Forwarded-For header.
std::string ajp13ForwardRequest() {
  std::string data;
  const auto u16 = [&](std::size_t v) {
    data += static_cast<char>(v >> 8);
    data += static_cast<char>(v & 0xFF);
  };
  const auto str = [&](std::string_view s) {
    u16(s.size());
    data.append(s);
    data += '\0';
  };
  data += '\x02';  // forward request
  data += '\x02';  // GET
  str("HTTP/1.1");
  str("/index.jsp");
  str("203.0.113.5");
  str("client.example");
  str("app.example");
  u16(8009);
  data += '\0';  // not TLS
  u16(2);
  u16(0xA00E);
  str("agent/2");
  str("X-Forwarded-For");
  str("198.51.100.7");
  data += '\xFF';  // no attributes
  std::string packet = "\x12\x34";
  packet += static_cast<char>(data.size() >> 8);
  packet += static_cast<char>(data.size() & 0xFF);
  return packet + data;
}

TEST(CaptureFileReplayTest, Ajp13ProtocolUsesTheAjp13Extraction) {
  kiv::testing::TempDir dir;
  const std::string file = dir.File("ajp.pcap");
  {
    PcapFileWriter w(file, DLT_EN10MB);
    w.Write(EthernetTcp4("10.0.0.5", "10.0.0.6", 41000, 8009, 9, ajp13ForwardRequest()), kT0, 5);
    // A container reply on the same connection.
    w.Write(EthernetTcp4("10.0.0.6", "10.0.0.5", 8009, 41000, 3, "AB" + std::string(60, 'x')), kT0,
            6);
  }
  config::Config config = replayConfig(file);
  config.Protocol = "ajp13";
  config.UseXForwardedAsSource = true;
  config.Quiet = true;
  CaptureRun run(config);
  ASSERT_TRUE(run.built.has_value()) << run.built.error().text;
  ASSERT_TRUE(run.processed.has_value());
  const auto records = run.drain.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Url, "/index.jsp");
  EXPECT_EQ(records[0].Method, "GET");
  EXPECT_EQ(records[0].Host, "app.example");
  EXPECT_EQ(records[0].Origin, "203.0.113.5");
  EXPECT_EQ(records[0].UserAgent, "agent/2");
  EXPECT_EQ(records[0].IpSrc, "10.0.0.5");
  EXPECT_EQ(records[0].PortDst, 8009u);
  EXPECT_EQ(records[0].CreatedAt, kT0 * 1'000'000'000 + 5'000);
  // The forwarded address is public, so it replaces the client address AJP13 reported.
  EXPECT_EQ(records[0].Source, "198.51.100.7");
  ASSERT_EQ(run.drain.Errors().size(), 1u);
  EXPECT_TRUE(run.drain.Errors()[0].starts_with("Failed to parse AJP13 request: "))
      << run.drain.Errors()[0];
}

TEST(CaptureFileReplayTest, EmptyFileEndsAtOnce) {
  kiv::testing::TempDir dir;
  const std::string file = dir.File("empty.pcap");
  { PcapFileWriter w(file, DLT_EN10MB); }
  config::Config config = replayConfig(file);
  config.Quiet = true;
  CaptureRun run(config);
  ASSERT_TRUE(run.built.has_value());
  EXPECT_TRUE(run.processed.has_value());
  EXPECT_TRUE(run.drain.Records().empty());
}

TEST(CaptureFileReplayTest, TruncatedFileDeliversWhatItHoldsThenFails) {
  kiv::testing::TempDir dir;
  const std::string file = dir.File("cut.pcap");
  const std::string get =
      "GET /x HTTP/1.1\r\nHost: a.example\r\nAccept: */*\r\nUser-Agent: t\r\n\r\n";
  {
    PcapFileWriter w(file, DLT_EN10MB);
    for (std::uint32_t i = 0; i < 3; ++i) {
      w.Write(EthernetTcp4("192.0.2.1", "192.0.2.2", 40000, 80, i, get), kT0, 0);
    }
  }
  std::filesystem::resize_file(file, std::filesystem::file_size(file) - 10);
  config::Config config = replayConfig(file);
  config.Quiet = true;
  CaptureRun run(config);
  ASSERT_TRUE(run.built.has_value());
  ASSERT_FALSE(run.processed.has_value());
  EXPECT_TRUE(run.processed.error().text.starts_with("packet capture on " + file +
                                                     " ended: truncated dump file"))
      << run.processed.error().text;
  EXPECT_EQ(run.drain.Records().size(), 2u);
}

TEST(CaptureFileReplayTest, StopEndsProcessAndNothingIsSentAfterwards) {
  kiv::testing::TempDir dir;
  const std::string file = dir.File("long.pcap");
  const std::string get =
      "GET /x HTTP/1.1\r\nHost: a.example\r\nAccept: */*\r\nUser-Agent: t\r\n\r\n";
  {
    PcapFileWriter w(file, DLT_EN10MB);
    for (std::uint32_t i = 0; i < 200'000; ++i) {
      w.Write(EthernetTcp4("192.0.2.1", "192.0.2.2", 40000, 80, i, get), kT0, 0);
    }
  }
  config::Config config = replayConfig(file);
  config.Quiet = true;
  Channels channels;
  auto capture = NewCaptureFileReplay(config, channels);
  ASSERT_TRUE(capture.has_value());
  // The records are taken slowly, so the stop arrives while the file is far from read.
  std::atomic<std::size_t> taken = 0;
  std::jthread errors([&] {
    while (channels.ErrorChan.Receive()) ADD_FAILURE() << "no packet of this file is faulty";
  });
  std::jthread consumer([&] {
    for (kiv::testing::RecordReader reader(channels.ReqChan); reader.Receive();) {
      if (++taken == 1000) channels.Stop.request_stop();
    }
  });
  const auto st = (*capture)->Process(config, channels);
  EXPECT_TRUE(st.has_value());
  // Process has joined its workers: whatever they sent is in the queue now. Closing it keeps
  // those records for the consumer and refuses any later send.
  kiv::testing::CloseChannels(channels);
  consumer.join();
  EXPECT_GE(taken.load(), 1000u);
  EXPECT_LT(taken.load(), 200'000u);
}

TEST(CaptureFileReplayTest, StopTurnsEveryPacketAlreadyReadIntoARecord) {
  kiv::testing::TempDir dir;
  const std::string file = dir.File("queued.pcap");
  // Fewer packets than the reader, the packet queue and the workers hold between them while
  // no record is taken: the whole file is read and most of it waits in the packet queue.
  constexpr std::uint32_t kPackets = 1'500;
  {
    PcapFileWriter w(file, DLT_EN10MB);
    for (std::uint32_t i = 0; i < kPackets; ++i) {
      w.Write(EthernetTcp4("192.0.2.1", "192.0.2.2", 40000, 80, i,
                           "GET /queued/" + std::to_string(i) +
                               " HTTP/1.1\r\nHost: h.example\r\nUser-Agent: t\r\n\r\n"),
              kT0, 0);
    }
  }
  config::Config config = replayConfig(file);
  config.Quiet = true;
  Channels channels;
  auto capture = NewCaptureFileReplay(config, channels);
  ASSERT_TRUE(capture.has_value());
  std::jthread errors([&] {
    while (channels.ErrorChan.Receive()) ADD_FAILURE() << "no packet of this file is faulty";
  });
  auto processed =
      std::async(std::launch::async, [&] { return (*capture)->Process(config, channels); });

  // Nobody takes records yet: the request queue fills, as far as a worker's batch of records,
  // which goes in whole, can fill it, and the workers wait.
  const std::size_t full = channels.ReqChan.Capacity() - PacketReader::kBatchSize + 1;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (channels.ReqChan.Size() < full && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // Not an ASSERT: returning here would leave Process blocked and the test hanging in the
  // future's destructor; the stop below ends it either way.
  EXPECT_GE(channels.ReqChan.Size(), full);
  // The reader, much faster than the workers, has read the rest of the file by now; this pause
  // only makes sure of that, the stop below is what is tested.
  std::this_thread::sleep_for(200ms);
  channels.Stop.request_stop();

  std::set<std::uint32_t> seqs;
  std::jthread consumer([&] {
    for (kiv::testing::RecordReader reader(channels.ReqChan); auto r = reader.Receive();)
      seqs.insert(r->TcpSeq);
  });
  const auto finished = processed.wait_for(20s);
  // Closing ends a Process that is still blocked, so that a failure here fails the test instead
  // of hanging it; records already queued are still received.
  kiv::testing::CloseChannels(channels);
  EXPECT_EQ(finished, std::future_status::ready);
  EXPECT_TRUE(processed.get().has_value());
  consumer.join();
  EXPECT_EQ(seqs.size(), kPackets);
  EXPECT_EQ(seqs.empty() ? 0 : *seqs.rbegin(), kPackets - 1);
}

}  // namespace
}  // namespace kiv::processor
