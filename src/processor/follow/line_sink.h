#pragma once
// LineSink: where TailFiles puts the lines it reads, a block (LineBlock) at a time. A tailing
// source handles each block on the task that read it (FollowLines), so that a line is matched
// and encoded while it is still in that core's cache and no queue of lines stands between the
// reading and the handling; LineQueue instead queues the blocks for another thread to take.
//
// Take is called by the follower's tasks, by several at once (one per followed file, or the
// readers of tail-every-match); Close once nothing more will be taken.

#include <cstddef>
#include <stop_token>

#include "base/channel.h"
#include "processor/follow/line_block.h"

namespace kiv::processor {

class LineSink {
 public:
  virtual ~LineSink() = default;

  // Takes block; waits while the taker has no room, a wait giving up once abandon is requested.
  // False once the sink takes no more (the block is dropped): the calling task ends.
  virtual bool Take(LineBlock&& block, const std::stop_token& abandon) = 0;
  // Nothing will be taken any more: every task that could call Take has ended. May come more
  // than once.
  virtual void Close() = 0;
};

// A LineSink that queues blocks for another thread: a follower waits while `blocks` blocks wait.
class LineQueue : public LineSink {
 public:
  explicit LineQueue(std::size_t blocks) : chan_(blocks) {}

  bool Take(LineBlock&& block, const std::stop_token& abandon) override {
    return chan_.Send(std::move(block), abandon);
  }
  void Close() override { chan_.Close(); }

  // The blocks, in the order they were taken; closed with Close.
  base::Channel<LineBlock>& Blocks() { return chan_; }

 private:
  base::Channel<LineBlock> chan_;
};

}  // namespace kiv::processor
