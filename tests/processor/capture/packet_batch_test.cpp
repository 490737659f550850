#include "processor/capture/packet_batch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kiv::processor {
namespace {

TEST(PacketBatchTest, StorageOfAFinishedBatchIsReused) {
  auto pool = PacketBatch::Pool::Make(4, 1024, 8);
  const std::uint8_t* bytes = nullptr;
  {
    PacketBatch batch = pool->Take();
    EXPECT_GE(batch.Bytes.capacity(), 1024u);
    EXPECT_GE(batch.Packets.capacity(), 8u);
    batch.Bytes.assign(100, 0xab);
    batch.Packets.emplace_back();
    bytes = batch.Bytes.data();
    // Moved along as the reader hands it to a worker; only the last holder gives it back.
    PacketBatch moved = std::move(batch);
  }
  PacketBatch again = pool->Take();
  EXPECT_EQ(again.Bytes.data(), bytes);
  EXPECT_TRUE(again.Bytes.empty());
  EXPECT_TRUE(again.Packets.empty());
}

TEST(PacketBatchTest, PoolLivesUntilItsLastBatchIsGone) {
  std::vector<PacketBatch> batches;
  std::weak_ptr<PacketBatch::Pool> watch;
  {
    auto pool = PacketBatch::Pool::Make(1, 64, 2);
    watch = pool;
    for (int i = 0; i < 3; ++i) batches.push_back(pool->Take());
  }
  // The reader and its reference are gone; the batches with the workers still hold the pool.
  EXPECT_FALSE(watch.expired());
  batches.pop_back();
  EXPECT_FALSE(watch.expired());
  batches.clear();
  EXPECT_TRUE(watch.expired());
}

TEST(PacketBatchTest, MoveAssignmentGivesTheOverwrittenStorageBack) {
  auto pool = PacketBatch::Pool::Make(4, 256, 4);
  PacketBatch a = pool->Take();
  const std::uint8_t* aBytes = a.Bytes.data();
  a = pool->Take();  // a's first storage goes back to the pool
  PacketBatch b = pool->Take();
  EXPECT_EQ(b.Bytes.data(), aBytes);
}

}  // namespace
}  // namespace kiv::processor
