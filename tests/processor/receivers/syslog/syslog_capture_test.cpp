// The syslog source as the application runs it, over real loopback sockets: a full request
// queue holds the reading thread (and so the TCP sender) up without dropping anything, and the
// records keep the order of the connection; a burst of datagrams that comes while nothing reads
// waits in the socket's receive buffer, and what the kernel drops is reported with its count.

#include "processor/receivers/syslog/syslog_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "base/metrics.h"
#include "channels_drain.h"
#include "eventually.h"
#include "record_reader.h"
#include "subprocess.h"
#include "syslog_clients.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;

// A message whose text is a line of the built-in format for uri.
std::string message(const std::string& uri) {
  return "<190>1 - - - - - - 192.0.2.5 shop.example [05/Nov/2019:11:40:08 +0100] \"GET " + uri +
         " HTTP/1.1\" 200 512 \"Example ISP\" 64500 \"-\" \"Mozilla/5.0\" - \"gzip\" \"de\" "
         "\"*/*\" \"sid=1\"";
}

using testing::Eventually;

TEST(SyslogCaptureTest, FullRequestQueueHoldsTheSenderAndDropsNothing) {
  auto capture = NewSyslogCapture("127.0.0.1:0", "", "");
  ASSERT_TRUE(capture) << capture.error().text;
  config::Config config;
  Channels channels;
  std::jthread source([&] { EXPECT_TRUE((*capture)->Process(config, channels)); });

  // More records than the request queue holds, and nobody takes any yet.
  const std::size_t messages = channels.ReqChan.Capacity() * 4;
  std::string stream;
  for (std::size_t i = 0; i < messages; ++i) stream += Counted(message("/m" + std::to_string(i)));
  TcpClient tcp((*capture)->Port());
  std::jthread sender([&] { tcp.Send(stream); });

  // The reading thread waits on the full queue (its batch of records does not fit) instead of
  // reading on or dropping.
  ASSERT_TRUE(Eventually([&] { return channels.ReqChan.BlockedSenders() == 1; }));
  EXPECT_GT(channels.ReqChan.Size(), 0u);
  EXPECT_LE(channels.ReqChan.Size(), channels.ReqChan.Capacity());

  testing::RecordReader records(channels.ReqChan);
  for (std::size_t i = 0; i < messages; ++i) {
    const auto record = records.Receive();
    ASSERT_TRUE(record);
    ASSERT_EQ(record->Url, "/m" + std::to_string(i));
  }
  sender.join();
  channels.Stop.request_stop();
  source.join();
  EXPECT_EQ(channels.ReqChan.Size(), 0u);
}

// The number at the end of a "datagrams dropped on ADDRESS: N" entry.
std::uint64_t droppedIn(const std::string& entry) {
  return std::stoull(entry.substr(entry.rfind(": ") + 2));
}

TEST(SyslogCaptureTest, UdpBurstWhileReadingIsHeldIsKeptOrCountedExactly) {
  constexpr std::size_t kDatagrams = 20'000;
  struct Case {
    const char* name;
    std::int64_t bufferSize;
    bool allKept;
  };
  const Case cases[] = {
      {"default receive buffer", kDefaultUdpBufferSize, true},
      {"64 KiB receive buffer", 64 * 1024, false},
  };
  testing::TempDir dir;
  std::string lines;
  for (std::size_t i = 0; i < kDatagrams; ++i) lines += "192.0.2.5 /b" + std::to_string(i) + "\n";
  const std::string file = dir.Write("burst.txt", lines);
  config::Config config;
  config.SyslogFormat = "$remote_addr $uri";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = NewSyslogCapture("127.0.0.1:0", "", "", "", c.bufferSize);
    ASSERT_TRUE(capture) << capture.error().text;
    const SyslogServer& server = (*capture)->Server();
    if (server.UdpBufferGranted() < c.bufferSize) {
      GTEST_SKIP() << "the kernel granted " << server.UdpBufferGranted() << " of " << c.bufferSize
                   << " bytes (not root, and net.core.rmem_max is lower)";
    }
    const std::uint64_t countedBefore = base::Metrics::Get().DatagramsDropped.Value();

    // logger, a real client, sends one datagram per line as fast as it can, while nothing reads
    // the socket: the reading is held for a second, and at least until the burst is over.
    const auto heldUntil = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    testing::ProcessSpec sender;
    sender.argv = {"/usr/bin/logger",
                   "--rfc5424=notq",
                   "-d",
                   "-n",
                   "127.0.0.1",
                   "-P",
                   std::to_string(server.Port()),
                   "-t",
                   "burst",
                   "-f",
                   file};
    const auto sent = testing::Run(sender, std::chrono::seconds(60));
    ASSERT_EQ(sent.status, 0) << sent.err;
    std::this_thread::sleep_until(heldUntil);

    Channels channels;
    testing::ChannelsDrain drain(channels);
    std::jthread source([&] { EXPECT_TRUE((*capture)->Process(config, channels)); });
    // Every datagram is either read or dropped by the kernel; the last drops are reported when
    // Process ends.
    const bool settled = drain.WaitUntil([&](std::size_t records, std::size_t, std::size_t) {
      return records + server.DatagramsDropped() == kDatagrams;
    });
    channels.Stop.request_stop();
    source.join();
    drain.Finish();
    std::uint64_t reported = 0;
    for (const auto& e : drain.Errors()) reported += droppedIn(e);
    const std::size_t kept = drain.Records().size();
    const std::uint64_t counted = base::Metrics::Get().DatagramsDropped.Value() - countedBefore;
    std::cout << c.name << ": " << kept << " of " << kDatagrams << " kept, " << reported
              << " reported dropped\n";
    EXPECT_TRUE(settled) << kept << " kept, " << reported << " reported dropped";
    EXPECT_EQ(kept + reported, kDatagrams);
    EXPECT_EQ(counted, reported);
    for (const auto& e : drain.Errors()) {
      EXPECT_EQ(e, DatagramDropsMessage(server.UdpAddress(), droppedIn(e)));
    }
    if (c.allKept) {
      EXPECT_EQ(kept, kDatagrams);
      EXPECT_TRUE(drain.Errors().empty());
    } else {
      EXPECT_GT(reported, 0u);
      EXPECT_FALSE(drain.Errors().empty());
    }
  }
}

}  // namespace
}  // namespace kiv::processor
