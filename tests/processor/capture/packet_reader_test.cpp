#include "processor/capture/packet_reader.h"

#include <gtest/gtest.h>
#include <pcap/dlt.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics.h"
#include "frames.h"
#include "processor/capture/pcap_handle.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using namespace std::chrono_literals;

std::string writeFile(const kiv::testing::TempDir& dir, std::uint32_t packets) {
  const std::string file = dir.File("reader.pcap");
  testing::PcapFileWriter w(file, DLT_EN10MB);
  for (std::uint32_t i = 0; i < packets; ++i) {
    w.Write(testing::EthernetTcp4("192.0.2.1", "192.0.2.2", 40000, 80, i, "payload"), 1000 + i,
            static_cast<std::int32_t>(i));
  }
  return file;
}

TEST(PacketReaderTest, ReadsAFileInOrderAndEndsAtItsEnd) {
  kiv::testing::TempDir dir;
  auto handle = PcapHandle::OpenOffline(writeFile(dir, 2'345));
  ASSERT_TRUE(handle.has_value()) << handle.error().text;
  const std::uint64_t countedBefore = base::Metrics::Get().PacketsCaptured.Value();
  PacketReader reader((*handle)->Get(), (*handle)->LinkType(), false);
  std::uint32_t next = 0;
  while (auto batch = reader.Packets().Receive()) {
    EXPECT_FALSE(batch->Packets.empty());
    EXPECT_LE(batch->Packets.size(), PacketReader::kBatchSize);
    for (const Packet& p : batch->Packets) {
      ASSERT_TRUE(p.TCP.has_value());
      EXPECT_EQ(p.TCP->Seq, next);
      EXPECT_EQ(p.CreatedAt, (1000 + std::int64_t{next}) * 1'000'000'000 + next * 1'000);
      ++next;
    }
  }
  EXPECT_EQ(next, 2'345u);
  EXPECT_EQ(reader.Ended().how, PacketReader::End::kEndOfFile);
  // Counted a batch at a time, the last and partial one included.
  EXPECT_EQ(base::Metrics::Get().PacketsCaptured.Value() - countedBefore, 2'345u);
}

TEST(PacketReaderTest, LargeFramesKeepTheirBytes) {
  // Frames of 60 % of a batch's room do not share it, and a frame larger than the room has a
  // batch of its own; every packet must still view its own bytes after the batch has moved
  // through the queue.
  kiv::testing::TempDir dir;
  const std::string file = dir.File("large.pcap");
  const std::size_t most = PacketReader::kBatchBytes * 6 / 10;
  const std::size_t over = PacketReader::kBatchBytes * 12 / 10;
  ASSERT_LE(over, 262144u) << "libpcap reads no larger frame";
  const std::size_t sizes[] = {most, over, most, 300, 300, most};
  std::vector<testing::Bytes> frames;
  {
    testing::PcapFileWriter w(file, DLT_EN10MB, 262144);
    for (std::uint32_t i = 0; i < std::size(sizes); ++i) {
      testing::Bytes frame = testing::EthernetTcp4("192.0.2.1", "192.0.2.2", 40000, 80, i, "x");
      frame.resize(sizes[i], static_cast<std::uint8_t>(i));
      w.Write(frame, 1000, 0);
      frames.push_back(std::move(frame));
    }
  }
  auto handle = PcapHandle::OpenOffline(file);
  ASSERT_TRUE(handle.has_value());
  PacketReader reader((*handle)->Get(), (*handle)->LinkType(), false);
  std::vector<PacketBatch> batches;
  while (auto batch = reader.Packets().Receive()) batches.push_back(std::move(*batch));
  std::size_t next = 0;
  for (const PacketBatch& batch : batches) {
    for (const Packet& p : batch.Packets) {
      ASSERT_LT(next, frames.size());
      EXPECT_TRUE(
          std::equal(p.Data.begin(), p.Data.end(), frames[next].begin(), frames[next].end()))
          << "frame " << next;
      ++next;
    }
  }
  EXPECT_EQ(next, frames.size());
  EXPECT_GE(batches.size(), 4u);
}

TEST(PacketReaderTest, StopReleasesAReaderBlockedOnAFullQueue) {
  kiv::testing::TempDir dir;
  auto handle = PcapHandle::OpenOffline(writeFile(dir, 5'000));
  ASSERT_TRUE(handle.has_value());
  PacketReader reader((*handle)->Get(), (*handle)->LinkType(), false);
  // Nobody takes from the queue: the reader fills it and then waits for room.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (reader.Packets().Size() < PacketReader::kQueueBatches &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(reader.Packets().Size(), PacketReader::kQueueBatches);
  auto stopped = std::async(std::launch::async, [&] { reader.Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.Ended().how, PacketReader::End::kStopped);
  EXPECT_TRUE(reader.Packets().Closed());
  std::size_t queued = 0;
  while (auto batch = reader.Packets().Receive()) queued += batch->Packets.size();
  EXPECT_EQ(queued, PacketReader::kQueueBatches * PacketReader::kBatchSize);
}

TEST(PacketReaderTest, FinishReadingHandsOverWhatWasRead) {
  kiv::testing::TempDir dir;
  auto handle = PcapHandle::OpenOffline(writeFile(dir, 5'000));
  ASSERT_TRUE(handle.has_value());
  PacketReader reader((*handle)->Get(), (*handle)->LinkType(), false);
  // Nobody takes from the queue: the reader fills it and goes on with the next batch.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (reader.Packets().Size() < PacketReader::kQueueBatches &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(reader.Packets().Size(), PacketReader::kQueueBatches);
  reader.FinishReading();
  // The queue closes once the batch in the reader's hands has been taken in as well, and the
  // packets form the file's beginning without a gap: nothing read was given up.
  std::uint32_t next = 0;
  while (auto batch = reader.Packets().Receive()) {
    for (const Packet& p : batch->Packets) {
      ASSERT_TRUE(p.TCP.has_value());
      ASSERT_EQ(p.TCP->Seq, next);
      ++next;
    }
  }
  EXPECT_GE(next, PacketReader::kQueueBatches * PacketReader::kBatchSize);
  EXPECT_LE(next, (PacketReader::kQueueBatches + 1) * PacketReader::kBatchSize);
  EXPECT_EQ(reader.Ended().how, PacketReader::End::kStopped);
}

}  // namespace
}  // namespace kiv::processor
