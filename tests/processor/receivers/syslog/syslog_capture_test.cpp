// The syslog source as the application runs it, over a real loopback connection: a full
// request queue holds the reading thread (and so the TCP sender) up without dropping anything,
// and the records keep the order of the connection.

#include "processor/receivers/syslog/syslog_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "eventually.h"
#include "syslog_clients.h"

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

  // The reading thread waits on the full queue instead of reading on or dropping.
  ASSERT_TRUE(Eventually([&] { return channels.ReqChan.BlockedSenders() == 1; }));
  EXPECT_EQ(channels.ReqChan.Size(), channels.ReqChan.Capacity());

  for (std::size_t i = 0; i < messages; ++i) {
    const auto record = channels.ReqChan.Receive();
    ASSERT_TRUE(record);
    ASSERT_EQ(record->Url, "/m" + std::to_string(i));
  }
  sender.join();
  channels.Stop.request_stop();
  source.join();
  EXPECT_EQ(channels.ReqChan.Size(), 0u);
}

}  // namespace
}  // namespace kiv::processor
