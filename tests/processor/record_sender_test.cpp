// How a source's records travel: encoded on its thread into batches that stay within their
// bytes (a record that does not fit starts a new batch, a huge one has a batch of its own), in
// order with the source's lines, and in batches that go back to the pool once published, so that
// a long run makes no new ones.

#include "processor/record_sender.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "channels_drain.h"
#include "record_reader.h"

namespace kiv::processor {
namespace {

data::Request withUrlOf(std::size_t bytes, char fill) {
  data::Request r;
  r.Url = std::string(bytes, fill);
  r.Method = "GET";
  return r;
}

TEST(RecordSenderTest, ARecordThatDoesNotFitStartsANewBatch) {
  Channels channels;
  constexpr std::size_t kKiB = 1024;
  // Three records of 20 KiB fit in a batch, the fourth starts the next one; a 100 KiB record
  // has a batch of its own, and the small one after it starts another.
  const std::vector<data::Request> records = {withUrlOf(20 * kKiB, 'a'),  withUrlOf(20 * kKiB, 'b'),
                                              withUrlOf(20 * kKiB, 'c'),  withUrlOf(20 * kKiB, 'd'),
                                              withUrlOf(100 * kKiB, 'e'), withUrlOf(10, 'f')};
  {
    RecordSender sender(channels, /*trace=*/false);
    for (const auto& r : records) {
      sender.Add() = r;
      ASSERT_TRUE(sender.Send());
    }
    ASSERT_TRUE(sender.Flush());
  }
  channels.ReqChan.Close();
  std::vector<std::size_t> counts;
  std::vector<data::Request> got;
  while (auto batch = channels.ReqChan.Receive()) {
    counts.push_back(batch->Count());
    if (batch->Count() > 1) {
      EXPECT_LE(batch->Records().Bytes(), data::RecordBatch::kBatchBytes);
    }
    for (auto& r : testing::DecodeAll(*batch)) got.push_back(std::move(r));
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{3, 1, 1, 1}));
  EXPECT_EQ(got, records);
}

TEST(RecordSenderTest, RecordsKeepTheirOrderAndPositions) {
  Channels channels;
  testing::ChannelsDrain drain(channels);
  {
    RecordSender sender(channels, /*trace=*/false);
    for (std::uint64_t i = 1; i <= 3; ++i) {
      data::Request& r = sender.Add();
      r.Url = "/" + std::to_string(i);
      // Only the first has a user agent: a record filled in again starts empty.
      if (i == 1) r.UserAgent = "UA/1";
      r.Position = {7, i * 10};
      ASSERT_TRUE(sender.Send());
    }
    ASSERT_TRUE(sender.Info("after three\n"));
  }
  ASSERT_TRUE(drain.WaitForCounts(3, 0, 1));
  drain.Finish();
  const auto records = drain.Records();
  ASSERT_EQ(records.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].Url, "/" + std::to_string(i + 1));
    EXPECT_EQ(records[i].UserAgent, i == 0 ? "UA/1" : "");
    EXPECT_EQ(records[i].Position, (data::FilePosition{7, (i + 1) * 10}));
  }
  EXPECT_EQ(drain.Infos(), std::vector<std::string>{"after three\n"});
}

TEST(RecordSenderTest, PublishedBatchesAreUsedAgain) {
  Channels channels;
  // The publisher's part: takes the batches and lets them go, back to the pool.
  std::jthread publisher([&] {
    std::vector<data::RecordBatch> batches;
    while (channels.ReqChan.ReceiveAll(batches)) batches.clear();
  });
  constexpr int kRecords = 200'000;
  {
    RecordSender sender(channels, /*trace=*/false, {}, 64);
    for (int i = 0; i < kRecords; ++i) {
      data::Request& r = sender.Add();
      r.Url = "/page?id=" + std::to_string(i);
      r.UserAgent = "Mozilla/5.0 (X11; Linux x86_64)";
      ASSERT_TRUE(sender.Send());
    }
    ASSERT_TRUE(sender.Flush());
  }
  channels.ReqChan.Close();
  publisher.join();
  // 3,125 batches went through; only as many were made as were in flight at once: the queue's
  // 512 records (8 batches), the ones the publisher held and the one being filled.
  EXPECT_LE(channels.Batches->Made(), 2 * data::RecordBatchPool::kSpareBatches);
}

}  // namespace
}  // namespace kiv::processor
