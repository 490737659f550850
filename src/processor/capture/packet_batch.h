#pragma once
// PacketBatch: packets that travel together from the reader to one worker, with the one copy of
// their captured bytes that every Packet of the batch views. Moving a batch leaves the bytes
// where they are, so the packets stay valid; the batch is the unit of ownership.
//
// A batch taken from a PacketBatch::Pool gives its storage back to that pool when it is
// destroyed (after a worker is done with it), so a busy capture reuses a few buffers instead
// of allocating, and having the kernel fault in, room for a full batch of frames every time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "processor/capture/packet.h"

namespace kiv::processor {

struct PacketBatch {
  // The storage of finished batches, kept for new ones. Shared by a reader and the batches it
  // made, so it lives as long as the last of them.
  class Pool : public std::enable_shared_from_this<Pool> {
   public:
    // New batches have room for bytes bytes of frames and packets packets; at most keep
    // finished batches' storage is kept, the rest freed.
    static std::shared_ptr<Pool> Make(std::size_t keep, std::size_t bytes, std::size_t packets) {
      return std::shared_ptr<Pool>(new Pool(keep, bytes, packets));
    }

    // An empty batch with at least the room above, recycled when there is storage to recycle.
    PacketBatch Take();

   private:
    friend struct PacketBatch;
    Pool(std::size_t keep, std::size_t bytes, std::size_t packets)
        : keep_(keep), bytes_(bytes), packets_(packets) {}
    void give(std::vector<std::uint8_t>&& bytes, std::vector<Packet>&& packets);

    const std::size_t keep_, bytes_, packets_;
    std::mutex mu_;  // guards freeBytes_, freePackets_
    std::vector<std::vector<std::uint8_t>> freeBytes_;
    std::vector<std::vector<Packet>> freePackets_;
  };

  PacketBatch() = default;
  PacketBatch(PacketBatch&&) noexcept = default;
  PacketBatch& operator=(PacketBatch&& other) noexcept {
    if (this != &other) {
      giveBack();
      Bytes = std::move(other.Bytes);
      Packets = std::move(other.Packets);
      home_ = std::move(other.home_);
    }
    return *this;
  }
  ~PacketBatch() { giveBack(); }

  std::vector<std::uint8_t> Bytes;  // the captured frames, back to back
  std::vector<Packet> Packets;      // in capture order

 private:
  void giveBack() {
    if (auto home = std::move(home_)) home->give(std::move(Bytes), std::move(Packets));
  }

  std::shared_ptr<Pool> home_;  // where the storage goes when the batch is done; may be null
};

inline PacketBatch PacketBatch::Pool::Take() {
  PacketBatch batch;
  {
    std::lock_guard lock(mu_);
    if (!freeBytes_.empty()) {
      batch.Bytes = std::move(freeBytes_.back());
      freeBytes_.pop_back();
      batch.Packets = std::move(freePackets_.back());
      freePackets_.pop_back();
    }
  }
  batch.Bytes.reserve(bytes_);
  batch.Packets.reserve(packets_);
  batch.home_ = shared_from_this();
  return batch;
}

inline void PacketBatch::Pool::give(std::vector<std::uint8_t>&& bytes,
                                    std::vector<Packet>&& packets) {
  bytes.clear();
  packets.clear();
  std::vector<std::uint8_t> dropBytes;  // freed after the lock is released
  std::vector<Packet> dropPackets;
  std::lock_guard lock(mu_);
  if (freeBytes_.size() >= keep_) {
    dropBytes = std::move(bytes);
    dropPackets = std::move(packets);
    return;
  }
  freeBytes_.push_back(std::move(bytes));
  freePackets_.push_back(std::move(packets));
}

}  // namespace kiv::processor
